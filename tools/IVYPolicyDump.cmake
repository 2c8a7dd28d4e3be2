# IVYPolicyDump: prints what the policy parser understood of a gateway's policy, as JSON.
add_executable(IVYPolicyDump ${CMAKE_CURRENT_LIST_DIR}/IVYPolicyDump.cpp)
target_link_libraries(IVYPolicyDump PRIVATE ivy_policy PkgConfig::JSONCPP)
