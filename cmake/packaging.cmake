# What the packages hold (.deb and .tar.gz through CPack), and the list of
# built files that `make install` copies for one user. Included last, so that
# every target of the project, the checker among them, exists by now.

set(VANTREL_DOC_DIR share/doc/mpv-vantrel)
set(VANTREL_MAN_PAGE ${PROJECT_SOURCE_DIR}/tools/vantrel-cues/vantrel-cues.1)

# The plug-in goes into a folder of its own, not into a scripts folder that
# mpv reads for every user: each user links it into theirs. One level below
# lib/mpv-vantrel, where CPack adds no ldconfig scripts (the plug-in is no
# library that others link).
install(TARGETS mpv-vantrel-plugin LIBRARY DESTINATION lib/mpv-vantrel/scripts)
if(TARGET vantrel-cues)
  install(TARGETS vantrel-cues RUNTIME DESTINATION bin)
endif()
if(EXISTS ${VANTREL_MAN_PAGE})
  # Packaged manual pages are compressed, as man-db and Debian expect.
  set(VANTREL_MAN_GZ ${PROJECT_BINARY_DIR}/vantrel-cues.1.gz)
  add_custom_command(OUTPUT ${VANTREL_MAN_GZ}
    COMMAND gzip -9 -n -c ${VANTREL_MAN_PAGE} > ${VANTREL_MAN_GZ}
    DEPENDS ${VANTREL_MAN_PAGE} VERBATIM)
  add_custom_target(vantrel-man-page ALL DEPENDS ${VANTREL_MAN_GZ})
  install(FILES ${VANTREL_MAN_GZ} DESTINATION share/man/man1)
endif()
install(FILES README.md LICENSE THIRD-PARTY-NOTICES.md packaging/copyright
  DESTINATION ${VANTREL_DOC_DIR})
install(FILES examples/mpv-vantrel-plugin.toml DESTINATION ${VANTREL_DOC_DIR}/examples)

set(CPACK_PACKAGE_NAME mpv-vantrel)
set(CPACK_PACKAGE_VENDOR "the mpv-vantrel developers")
set(CPACK_PACKAGE_CONTACT "mpv-vantrel developers <maintainers@vantrel.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "OSC show control for the mpv media player")
set(CPACK_PACKAGE_DESCRIPTION
  "A plug-in for mpv that sends OSC cues from a cue list beside each video, reports pause, resume, start and end over OSC, and takes remote commands. Link /usr/lib/mpv-vantrel/scripts/mpv-vantrel-plugin.so into ~/.config/mpv/scripts/ to use it.")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
if(NOT CPACK_GENERATOR)
  set(CPACK_GENERATOR DEB TGZ)
endif()

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION video)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# liblo and the C/C++ run-time come from dpkg-shlibdeps; mpv is the host that
# supplies the client functions, so no library names it.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "mpv (>= 0.35)")

include(CPack)

# For scripts/user-install.sh: where the built files are.
set(VANTREL_INSTALL_LIST "plugin=$<TARGET_FILE:mpv-vantrel-plugin>\n")
string(APPEND VANTREL_INSTALL_LIST "example=${PROJECT_SOURCE_DIR}/examples/mpv-vantrel-plugin.toml\n")
add_custom_target(installables)
add_dependencies(installables mpv-vantrel-plugin)
if(TARGET vantrel-cues)
  string(APPEND VANTREL_INSTALL_LIST "checker=$<TARGET_FILE:vantrel-cues>\n")
  add_dependencies(installables vantrel-cues)
endif()
if(EXISTS ${VANTREL_MAN_PAGE})
  string(APPEND VANTREL_INSTALL_LIST "manpage=${VANTREL_MAN_PAGE}\n")
endif()
file(GENERATE OUTPUT ${PROJECT_BINARY_DIR}/install-files.txt CONTENT "${VANTREL_INSTALL_LIST}")
