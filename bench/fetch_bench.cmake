# Verified download throughput beside curl + sha256sum (bench/fetch_bench.cpp).
add_executable(fetch_bench ${CMAKE_CURRENT_LIST_DIR}/fetch_bench.cpp)
target_link_libraries(fetch_bench PRIVATE korvel_install PkgConfig::HTTPLIB korvel_warnings)
