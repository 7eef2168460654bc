# The Win32 window's tests, under wine and Xvfb. LanJian.exe runs from a folder of its own, with
# the stand-in engine (stand_in_engine.c, built as WebView2Loader.dll) beside it, with Microsoft's
# loader library beside it, or alone (the linked loader): under wine the real loaders find no
# WebView2 runtime. Every case starts wine in one prefix of its own for these tests (build-win/
# wine-gui), never used by a process without a display, and ends its wine session afterwards.
add_library(lanjian_stand_in_engine SHARED stand_in_engine.c)
target_include_directories(lanjian_stand_in_engine PRIVATE "${LANJIAN_WEBVIEW2_SDK}/include")
target_link_libraries(lanjian_stand_in_engine PRIVATE ole32 user32 gdi32)
set_target_properties(lanjian_stand_in_engine PROPERTIES
  OUTPUT_NAME WebView2Loader PREFIX ""
  RUNTIME_OUTPUT_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}/stand-in")

# The runtime pieces the linked loader calls, called as its code calls them (no display needed).
include(GoogleTest)
add_executable(loader_runtime_test loader_runtime_test.cpp)
target_link_libraries(loader_runtime_test PRIVATE lanjian_window GTest::gtest_main)
gtest_discover_tests(loader_runtime_test TEST_PREFIX win. DISCOVERY_TIMEOUT 120)

find_program(LANJIAN_XVFB_RUN xvfb-run REQUIRED)
if(NOT TARGET LanJian)
  return()
endif()

# case, screen
set(wine_window_cases
  "stand-in 1920x1080"
  "stand-in 1024x768"
  "late-failure 1920x1080"
  "no-runtime 1920x1080"
  "second-start 1920x1080")
foreach(entry IN LISTS wine_window_cases)
  string(REPLACE " " ";" entry "${entry}")
  list(GET entry 0 name)
  list(GET entry 1 screen)
  set(test_name "win.window.${name}")
  if(name STREQUAL "stand-in")
    set(test_name "win.window.stand-in.${screen}")
  endif()
  add_test(NAME "${test_name}"
    COMMAND "${LANJIAN_XVFB_RUN}" -a -s "-screen 0 ${screen}x24 -nolisten tcp"
            bash "${CMAKE_CURRENT_SOURCE_DIR}/wine_window_test.sh" "${name}"
            "$<TARGET_FILE:LanJian>" "$<TARGET_FILE:lanjian_stand_in_engine>"
            "${LANJIAN_WEBVIEW2_LOADER_DLL}" "${PROJECT_BINARY_DIR}/wine-gui")
  # Each binds the fixed port 49732 and uses the one GUI prefix: never two at once.
  set_tests_properties("${test_name}" PROPERTIES RESOURCE_LOCK "lanjian_port_49732;wine_gui" TIMEOUT 300)
endforeach()

# The zip, unpacked in a clean wine prefix, serves the page to chromium and shows the
# engine-missing message.
if(LANJIAN_WINDOWS_ZIP)
  find_program(NODE_EXECUTABLE node REQUIRED)
  add_test(NAME win.window.zip
    COMMAND "${LANJIAN_XVFB_RUN}" -a -s "-screen 0 1920x1080x24 -nolisten tcp"
            bash "${CMAKE_CURRENT_SOURCE_DIR}/wine_zip_test.sh" "${LANJIAN_WINDOWS_ZIP}"
            "${PROJECT_SOURCE_DIR}")
  set_tests_properties(win.window.zip PROPERTIES RESOURCE_LOCK lanjian_port_49732 TIMEOUT 300)
endif()
