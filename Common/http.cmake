# ivy_http: the local web server (HTTP and HTTPS on loopback) with its embedded certificate.
find_program(IVY_OPENSSL_TOOL openssl REQUIRED)
set(IVY_TLS_BUNDLE_SOURCE ${CMAKE_CURRENT_BINARY_DIR}/generated/TlsBundleData.cpp)
add_custom_command(
  OUTPUT ${IVY_TLS_BUNDLE_SOURCE}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/generated
  COMMAND ${CMAKE_COMMAND} -DOPENSSL=${IVY_OPENSSL_TOOL} -DPASSWORD=86420864
          -DOUTPUT=${IVY_TLS_BUNDLE_SOURCE} -P ${CMAKE_CURRENT_LIST_DIR}/TlsBundle.cmake
  DEPENDS ${CMAKE_CURRENT_LIST_DIR}/TlsBundle.cmake
  COMMENT "Generating the embedded TLS certificate bundle"
  VERBATIM)

add_library(ivy_http STATIC
  ${CMAKE_CURRENT_LIST_DIR}/HttpServer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/HttpServerStream.cpp
  ${CMAKE_CURRENT_LIST_DIR}/TlsStream.cpp
  ${IVY_TLS_BUNDLE_SOURCE})
target_link_libraries(ivy_http PUBLIC ivy_platform ivy_foundation OpenSSL::SSL OpenSSL::Crypto Threads::Threads)
