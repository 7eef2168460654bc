# What the cloud service's fuzz harnesses are made of, shared by the corpus replay
# (tests/fuzz/cloud) and the libFuzzer build (bench/fuzz).
get_filename_component(lanjian_cloud_fuzz_root "${CMAKE_CURRENT_LIST_DIR}/../../.." ABSOLUTE)

# One <name>_fuzz.cpp and one corpus/<name>/ per harness.
set(lanjian_cloud_fuzz_harnesses sync_body request)

# Reading requests as the HTTPS front reads them, checking their bodies, the merge, and every
# handler behind the dispatch; the network, TLS and the SQL stores stay out (a store in memory and
# cheap password hashing stand in).
set(lanjian_cloud_fuzz_sources http_request.cpp fields.cpp sync_body.cpp merge.cpp throttle.cpp
    service.cpp accounts.cpp sync.cpp friends.cpp admin.cpp)
list(TRANSFORM lanjian_cloud_fuzz_sources PREPEND "${lanjian_cloud_fuzz_root}/cloud/")
list(APPEND lanjian_cloud_fuzz_sources "${CMAKE_CURRENT_LIST_DIR}/memory_store.cpp"
     "${CMAKE_CURRENT_LIST_DIR}/cheap_secrets.cpp")

find_package(nlohmann_json 3 REQUIRED)
find_package(simdjson REQUIRED)
find_package(Boost 1.74 REQUIRED)

function(lanjian_cloud_fuzz_setup target)
  target_include_directories(${target} PUBLIC "${lanjian_cloud_fuzz_root}/cloud"
                                              "${lanjian_cloud_fuzz_root}/tests/fuzz/cloud")
  target_link_libraries(${target} PUBLIC nlohmann_json::nlohmann_json simdjson::simdjson
                                         Boost::boost)
  target_compile_definitions(${target} PUBLIC BOOST_BEAST_USE_STD_STRING_VIEW)
endfunction()
