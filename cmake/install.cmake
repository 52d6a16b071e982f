# The install step and the Debian package made from it. The three programs and what they
# load at run time go into one folder: the programs find their images, their plug-in folder
# and the updater beside themselves (the folder of the running executable), so the folder
# stays whole wherever it lands. Under /usr that is /usr/lib/orvel-dravik, where Debian
# keeps a package's own programs that users do not start from a shell (the services do).
set(ORVEL_INSTALL_DIR lib/orvel-dravik CACHE STRING "Folder below the prefix that receives the programs")

install(TARGETS Halvex Biblorn fennick RUNTIME DESTINATION ${ORVEL_INSTALL_DIR})
file(GLOB orvel_icons ${CMAKE_SOURCE_DIR}/renderer/images/*.png)
install(FILES ${orvel_icons} DESTINATION ${ORVEL_INSTALL_DIR}/images)
# Plug-ins are dropped here by the user; the media server looks for them beside itself.
install(DIRECTORY DESTINATION ${ORVEL_INSTALL_DIR}/Plugins)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME orvel-dravik)
set(CPACK_PACKAGE_VENDOR "Orvel Audio")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Orvel Dravik network renderer and media server")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "Orvel Audio <support@orvel.example>")
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "systemd")
include(CPack)

if(ORVEL_TESTS)
  add_test(NAME debian_package COMMAND bash ${CMAKE_SOURCE_DIR}/scripts/package_check.sh ${CMAKE_BINARY_DIR})
  set_tests_properties(debian_package PROPERTIES TIMEOUT 300)
endif()
