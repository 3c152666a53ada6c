# Installation: the command, the two libraries with their headers and a CMake package
# (find_package(ZunoProcSdk 0.5)), the fake supervisor, the manual page and completion.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

install(TARGETS zuno_voice COMPONENT voice RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${ZUNO_MANPAGE} COMPONENT voice DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES zuno_voice/completion/zuno_voice COMPONENT voice
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)

install(TARGETS zuno_rpc zuno_proc_sdk zuno_proc_fake_lib EXPORT ZunoProcSdkTargets COMPONENT sdk
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
        INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(TARGETS zuno_proc_fake COMPONENT sdk RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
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

# Debian packages: zuno-voice (the command) and zuno-proc-sdk-dev (for developers).
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME zuno-voice)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Zuno Voice developers <dev@zuno.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Lifecycle manager for zuno_voice_server and zuno_voice_ui")
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL voice sdk)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_VOICE_PACKAGE_NAME zuno-voice)
set(CPACK_DEBIAN_VOICE_PACKAGE_SECTION admin)
# The executable is static; glibc is only needed for the user database's modules.
set(CPACK_DEBIAN_VOICE_PACKAGE_DEPENDS "libc6")
set(CPACK_DEBIAN_SDK_PACKAGE_NAME zuno-proc-sdk-dev)
set(CPACK_DEBIAN_SDK_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_SDK_PACKAGE_DEPENDS "libboost1.81-dev, libboost-json1.81-dev")
set(CPACK_COMPONENT_SDK_DESCRIPTION "Client SDK and fake supervisor for zuno_proc")
include(CPack)
