# Installation layout and the Debian package (cmake --build build --target package).
#
# The program, the reference component and the administrator tools go into the program's
# own install folder /opt/OAK/RIZOD (paths here are relative to the packaging prefix "/";
# `cmake --install build --prefix /` installs the same layout by hand). The systemd units
# (the service and the socket that holds its ports) go into lib/systemd/system. Nothing
# secret is packaged: each installation's service makes its own TLS key on first start. Only targets that exist in this tree are installed.

set(IVY_INSTALL_DIR "opt/OAK/RIZOD")
set(IVY_UNIT_DIR "lib/systemd/system")

# The executable.
if(TARGET IVYClientHost)
  install(TARGETS IVYClientHost RUNTIME DESTINATION ${IVY_INSTALL_DIR} COMPONENT host)
endif()

# The reference component: whichever shared library of component/ builds libIVYClient.so.
set(_ivy_component_targets "")
if(EXISTS ${CMAKE_SOURCE_DIR}/component/CMakeLists.txt)
  get_property(_ivy_component_targets DIRECTORY ${CMAKE_SOURCE_DIR}/component PROPERTY BUILDSYSTEM_TARGETS)
endif()
foreach(_ivy_target IN LISTS _ivy_component_targets)
  get_target_property(_ivy_type ${_ivy_target} TYPE)
  get_target_property(_ivy_output ${_ivy_target} OUTPUT_NAME)
  if(NOT _ivy_output)
    set(_ivy_output ${_ivy_target})
  endif()
  if(_ivy_type MATCHES "SHARED_LIBRARY|MODULE_LIBRARY" AND _ivy_output STREQUAL "IVYClient")
    install(TARGETS ${_ivy_target} LIBRARY DESTINATION ${IVY_INSTALL_DIR} COMPONENT host)
  endif()
endforeach()

# The administrator tools: every executable that tools/ defines.
get_property(_ivy_tool_targets DIRECTORY ${CMAKE_SOURCE_DIR}/tools PROPERTY BUILDSYSTEM_TARGETS)
foreach(_ivy_target IN LISTS _ivy_tool_targets)
  get_target_property(_ivy_type ${_ivy_target} TYPE)
  if(_ivy_type STREQUAL "EXECUTABLE")
    install(TARGETS ${_ivy_target} RUNTIME DESTINATION ${IVY_INSTALL_DIR} COMPONENT host)
  endif()
endforeach()

# The systemd unit, rendered with the configuration the "Service" switch gives the service:
# automatic start, no dependencies, three restarts 60 s apart within a day.
set(IVY_UNIT_TEMPLATE ${CMAKE_SOURCE_DIR}/packaging/IVYClientHost.service.in)
if(EXISTS ${IVY_UNIT_TEMPLATE})
  set(IVY_UNIT_DESCRIPTION "Authentication auth service, termination or disable the service will can not be normal auth.")
  set(IVY_UNIT_DEPENDENCIES "")
  set(IVY_UNIT_EXEC_START "\"/${IVY_INSTALL_DIR}/IVYClientHost\"")
  set(IVY_UNIT_RESTART "on-failure")
  set(IVY_UNIT_RESTART_SEC 60)
  set(IVY_UNIT_START_LIMIT_BURST 3)
  set(IVY_UNIT_START_LIMIT_INTERVAL 86400)
  set(IVY_UNIT_WANTED_BY "WantedBy=multi-user.target")
  configure_file(${IVY_UNIT_TEMPLATE} ${CMAKE_BINARY_DIR}/packaging/IVYClientHost.service @ONLY)
  install(FILES ${CMAKE_BINARY_DIR}/packaging/IVYClientHost.service
          DESTINATION ${IVY_UNIT_DIR} COMPONENT host)
endif()
# The socket unit that holds the fixed ports for the service.
install(FILES ${CMAKE_SOURCE_DIR}/packaging/IVYClientHost.socket DESTINATION ${IVY_UNIT_DIR} COMPONENT host)

# Maintainer scripts: reload systemd and (re)start the service where systemd runs.
configure_file(${CMAKE_SOURCE_DIR}/packaging/debian/postinst ${CMAKE_BINARY_DIR}/packaging/debian/postinst COPYONLY)
configure_file(${CMAKE_SOURCE_DIR}/packaging/debian/prerm ${CMAKE_BINARY_DIR}/packaging/debian/prerm COPYONLY)
configure_file(${CMAKE_SOURCE_DIR}/packaging/debian/postrm ${CMAKE_BINARY_DIR}/packaging/debian/postrm COPYONLY)

set(CPACK_GENERATOR "DEB")
set(CPACK_PACKAGE_NAME "ivyclienthost")
set(CPACK_PACKAGE_VENDOR "OAK")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Client-side host service of the authentication gateway")
set(CPACK_PACKAGE_DESCRIPTION
    "IVYClientHost runs as a system service and as one copy per login session. It serves\nweb pages on two loopback web servers, a local pipe endpoint for the product's\nauthentication programs and the store of gateway policies. Includes the reference\nclient automation component libIVYClient.so and the administrator tools.")
set(CPACK_PACKAGING_INSTALL_PREFIX "/")
set(CPACK_PACKAGE_FILE_NAME "${CPACK_PACKAGE_NAME}_${PROJECT_VERSION}_amd64")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "IVYClientHost developers <ivyclienthost@localhost>")
set(CPACK_DEBIAN_PACKAGE_SECTION "net")
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE "amd64")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# certutil: each user copy adds the installation's certificate to its user's browsers.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "libnss3-tools")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_BINARY_DIR}/packaging/debian/postinst
    ${CMAKE_BINARY_DIR}/packaging/debian/prerm
    ${CMAKE_BINARY_DIR}/packaging/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# Only the host component: tests and benchmarks install nothing, but be explicit.
set(CPACK_COMPONENTS_ALL host)
set(CPACK_DEB_COMPONENT_INSTALL OFF)
include(CPack)
