# IVYCertExport: prints the installation's HTTPS certificate as PEM.
add_executable(IVYCertExport ${CMAKE_CURRENT_LIST_DIR}/IVYCertExport.cpp)
target_link_libraries(IVYCertExport PRIVATE ivy_http)
