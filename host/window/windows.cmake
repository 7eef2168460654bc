# The Windows tree's window: lanjian_window (Win32 and WebView2) and the desktop program
# LanJian.exe, whose icon group 1 holds the logo rendered at each size in PNG images.
enable_language(RC)
find_program(LANJIAN_RSVG_CONVERT rsvg-convert REQUIRED)
find_package(Python3 COMPONENTS Interpreter REQUIRED)

set(LANJIAN_ICON_SIZES 16 24 32 48 64 128 256)
set(LANJIAN_LOGO "${PROJECT_SOURCE_DIR}/web/plane.svg")
set(icon_dir "${CMAKE_CURRENT_BINARY_DIR}/icons")
set(LANJIAN_ICON_FILE "${CMAKE_CURRENT_BINARY_DIR}/lanjian.ico")
set(pngs "")
foreach(size IN LISTS LANJIAN_ICON_SIZES)
  set(png "${icon_dir}/${size}.png")
  add_custom_command(
    OUTPUT "${png}"
    COMMAND "${CMAKE_COMMAND}" -E make_directory "${icon_dir}"
    COMMAND "${LANJIAN_RSVG_CONVERT}" -w ${size} -h ${size} -f png -o "${png}" "${LANJIAN_LOGO}"
    DEPENDS "${LANJIAN_LOGO}"
    COMMENT "Rendering the ${size} px window icon"
    VERBATIM)
  list(APPEND pngs "${png}")
endforeach()
add_custom_command(
  OUTPUT "${LANJIAN_ICON_FILE}"
  COMMAND "${Python3_EXECUTABLE}" "${PROJECT_SOURCE_DIR}/host/windows/make_icon.py"
          "${LANJIAN_ICON_FILE}" ${pngs}
  DEPENDS ${pngs} "${PROJECT_SOURCE_DIR}/host/windows/make_icon.py"
  COMMENT "Making the window icon group"
  VERBATIM)
set(resources "${CMAKE_CURRENT_BINARY_DIR}/lanjian.rc")
configure_file("${PROJECT_SOURCE_DIR}/host/windows/lanjian.rc.in" "${resources}" @ONLY)
set_source_files_properties("${resources}" PROPERTIES OBJECT_DEPENDS "${LANJIAN_ICON_FILE}")

add_library(lanjian_window STATIC placement.cpp window_win32.cpp)
target_include_directories(lanjian_window PUBLIC "${PROJECT_SOURCE_DIR}/host")
target_link_libraries(lanjian_window PRIVATE WebView2::loader)
# The runtime pieces the linked loader calls are compiled into each program itself: the linker
# meets the loader's references only after this library, too late to take them from it.
target_sources(lanjian_window INTERFACE "${CMAKE_CURRENT_SOURCE_DIR}/loader_runtime_win32.c")

if(TARGET lanjian_server AND TARGET lanjian_webset)
  add_executable(LanJian WIN32 "${PROJECT_SOURCE_DIR}/host/main.cpp" "${resources}")
  target_link_libraries(LanJian PRIVATE lanjian_window lanjian_server lanjian_webset)
  target_link_options(LanJian PRIVATE -Wl,-S)
  # build-win/LanJian.exe, beside the zip.
  set_target_properties(LanJian PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${PROJECT_BINARY_DIR}")
endif()
