# What `cmake --install` puts beside the daemon (k2v/CMakeLists.txt installs
# the executable itself): the bus contract, bus activation, the systemd user
# unit and the manual page. Each component folder installs its own programs.

# The user unit directory systemd itself reads. pkg-config reports it as an
# absolute path under systemd's own prefix; it is kept relative to ours when
# it lies under that prefix, so an install with another --prefix (or DESTDIR)
# stays inside its tree.
set(k2v_user_unit_dir lib/systemd/user)
pkg_get_variable(k2v_systemd_user_unit_dir systemd systemduserunitdir)
pkg_get_variable(k2v_systemd_prefix systemd prefix)
if(k2v_systemd_user_unit_dir AND k2v_systemd_prefix)
  cmake_path(IS_PREFIX k2v_systemd_prefix "${k2v_systemd_user_unit_dir}" NORMALIZE k2v_under_prefix)
  if(k2v_under_prefix)
    cmake_path(RELATIVE_PATH k2v_systemd_user_unit_dir BASE_DIRECTORY "${k2v_systemd_prefix}"
      OUTPUT_VARIABLE k2v_user_unit_dir)
  endif()
endif()
set(K2V_SYSTEMD_USER_UNIT_DIR "${k2v_user_unit_dir}" CACHE STRING
  "Directory of systemd user units, relative to the install prefix unless absolute")

set(K2V_DBUS_SERVICE_DIR ${CMAKE_INSTALL_DATADIR}/dbus-1/services)
set(K2V_DBUS_INTERFACE_DIR ${CMAKE_INSTALL_DATADIR}/dbus-1/interfaces)

configure_file(data/com.velmora.k2v.service.in ${CMAKE_BINARY_DIR}/data/com.velmora.k2v.service @ONLY)
configure_file(data/k2v.service.in ${CMAKE_BINARY_DIR}/data/k2v.service @ONLY)

install(FILES data/com.velmora.k2v.xml DESTINATION ${K2V_DBUS_INTERFACE_DIR})
install(FILES ${CMAKE_BINARY_DIR}/data/com.velmora.k2v.service DESTINATION ${K2V_DBUS_SERVICE_DIR})
install(FILES ${CMAKE_BINARY_DIR}/data/k2v.service DESTINATION ${K2V_SYSTEMD_USER_UNIT_DIR})
install(FILES docs/man/k2v.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
