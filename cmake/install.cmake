# Installation: the command, the two libraries with their headers, a CMake package
# (find_package(ZunoProcSdk 0.5)) and a pkg-config file, the fake supervisor, the manual
# pages and the completion; and the two Debian packages made from them.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

install(TARGETS zuno_voice COMPONENT voice RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${ZUNO_MANPAGE}.gz COMPONENT voice DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${ZUNO_COMPLETION} COMPONENT voice
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)

install(TARGETS zuno_rpc zuno_proc_sdk zuno_proc_fake_lib EXPORT ZunoProcSdkTargets COMPONENT sdk
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
        INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(TARGETS zuno_proc_fake COMPONENT sdk RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${ZUNO_FAKE_MANPAGE}.gz COMPONENT sdk DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(DIRECTORY openrpc/include/ zuno_proc_sdk/include/ fake_supervisor/include/ COMPONENT sdk
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

set(ZUNO_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/ZunoProcSdk)
install(EXPORT ZunoProcSdkTargets NAMESPACE ZunoProcSdk:: COMPONENT sdk DESTINATION ${ZUNO_CMAKE_DIR})
configure_package_config_file(cmake/ZunoProcSdkConfig.cmake.in ${CMAKE_CURRENT_BINARY_DIR}/ZunoProcSdkConfig.cmake
                              INSTALL_DESTINATION ${ZUNO_CMAKE_DIR})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/ZunoProcSdkConfigVersion.cmake
                                 COMPATIBILITY SameMinorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/ZunoProcSdkConfig.cmake ${CMAKE_CURRENT_BINARY_DIR}/ZunoProcSdkConfigVersion.cmake
        COMPONENT sdk DESTINATION ${ZUNO_CMAKE_DIR})
foreach(pc IN ITEMS zuno-proc-sdk zuno-proc-fake)
  configure_file(cmake/${pc}.pc.in ${CMAKE_CURRENT_BINARY_DIR}/${pc}.pc @ONLY)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/${pc}.pc COMPONENT sdk
          DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endforeach()

# Each package's copyright and changelog, in the place and form Debian wants them.
execute_process(COMMAND date -u -R -d "${ZUNO_RELEASE_DATE}" OUTPUT_VARIABLE ZUNO_CHANGELOG_DATE
                OUTPUT_STRIP_TRAILING_WHITESPACE)
foreach(component_package IN ITEMS "voice;zuno-voice" "sdk;zuno-proc-sdk-dev")
  list(GET component_package 0 component)
  list(GET component_package 1 PACKAGE)
  set(doc ${CMAKE_CURRENT_BINARY_DIR}/doc/${PACKAGE})
  configure_file(packaging/changelog.in ${doc}/changelog @ONLY)
  execute_process(COMMAND gzip -9nf ${doc}/changelog)
  install(FILES packaging/copyright ${doc}/changelog.gz COMPONENT ${component}
          DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${PACKAGE})
endforeach()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Zuno Voice developers <dev@zuno.invalid>")
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL voice sdk)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_STRIP_FILES ON)
# dpkg-shlibdeps works out what the binaries need, the C library with its version included.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_VOICE_PACKAGE_NAME zuno-voice)
set(CPACK_DEBIAN_VOICE_PACKAGE_SECTION admin)
set(CPACK_COMPONENT_VOICE_DESCRIPTION
    "lifecycle manager for zuno_voice_server and zuno_voice_ui
zuno_voice has the process supervisor zuno_proc register, start and
stop the two programs of the Zuno Voice transcription service. It never
starts a process itself: every exchange is one JSON-RPC 2.0 call over
the supervisor's Unix socket.")
set(CPACK_DEBIAN_SDK_PACKAGE_NAME zuno-proc-sdk-dev)
set(CPACK_DEBIAN_SDK_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_SDK_PACKAGE_DEPENDS "libboost1.81-dev, libboost-json1.81-dev")
set(CPACK_COMPONENT_SDK_DESCRIPTION
    "client SDK for the zuno_proc supervisor, and a stand-in for tests
The static libraries zuno_proc_sdk and zuno_rpc with their C++23
headers, a CMake package and a pkg-config file: typed calls of the
supervisor's methods over its Unix socket. zuno_proc_fake, a stand-in
supervisor, serves the tests of programs that use them.")
include(CPack)
