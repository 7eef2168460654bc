# What the host's fuzz harnesses are made of, shared by the corpus replay (tests/fuzz/host) and
# the libFuzzer build (bench/fuzz).
get_filename_component(lanjian_fuzz_root "${CMAKE_CURRENT_LIST_DIR}/../../.." ABSOLUTE)

# One <name>_fuzz.cpp and one corpus/<name>/ per harness.
set(lanjian_fuzz_harnesses gate range clip_query relay_answer)

# The parsers of outside input, and what the gate hands requests to.
set(lanjian_fuzz_parser_sources gate.cpp file_service.cpp clip_endpoint.cpp examples_endpoint.cpp relay.cpp query.cpp
    ranges.cpp clip_index.cpp content_set.cpp)
list(TRANSFORM lanjian_fuzz_parser_sources PREPEND "${lanjian_fuzz_root}/host/server/")

find_package(Boost 1.74 REQUIRED)
find_package(nlohmann_json 3 REQUIRED)

function(lanjian_fuzz_parsers_setup target)
  target_include_directories(${target} PUBLIC "${lanjian_fuzz_root}/host/server")
  # The coroutine half of the relay stays out: the harnesses call the parsing functions directly.
  target_compile_definitions(${target} PUBLIC BOOST_BEAST_USE_STD_STRING_VIEW
                                              BOOST_ASIO_DISABLE_CO_AWAIT)
  target_link_libraries(${target} PUBLIC Boost::headers PRIVATE nlohmann_json::nlohmann_json)
endfunction()
