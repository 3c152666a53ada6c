# Installation: the command, the libraries with their headers, a CMake package
# (find_package(ZunoProcSdk 0.5)) and pkg-config files, the fake supervisor, the manual
# pages and the completion; and the three Debian packages made from them.
include(CMakePackageConfigHelpers)

# An installed executable stripped (cpack, `cmake --install --strip`) also loses its
# .comment and .note sections, as Debian's own strip removes them.
function(zuno_strip_sections component file)
  install(CODE "if(CMAKE_INSTALL_DO_STRIP)
  execute_process(COMMAND \"${CMAKE_STRIP}\" --remove-section=.comment --remove-section=.note
                          \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${file}\" COMMAND_ERROR_IS_FATAL ANY)
endif()" COMPONENT ${component})
endfunction()

install(TARGETS zuno_voice COMPONENT voice RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
zuno_strip_sections(voice ${CMAKE_INSTALL_BINDIR}/zuno_voice)
install(FILES ${ZUNO_MANPAGE}.gz COMPONENT voice DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${ZUNO_COMPLETION} COMPONENT voice
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)

install(TARGETS zuno_rpc zuno_proc_sdk zuno_proc_fake_lib EXPORT ZunoProcSdkTargets COMPONENT sdk
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
        INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(TARGETS zuno_proc_fake COMPONENT fake RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
zuno_strip_sections(fake ${CMAKE_INSTALL_BINDIR}/zuno_proc_fake)
install(FILES ${ZUNO_FAKE_MANPAGE}.gz COMPONENT fake DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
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
# A .pc file finds the tree it lies in from its own place, so an installed tree may move.
file(RELATIVE_PATH ZUNO_PC_TO_PREFIX /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
string(REGEX REPLACE "/$" "" ZUNO_PC_TO_PREFIX "${ZUNO_PC_TO_PREFIX}")
foreach(pc IN ITEMS zuno-proc-sdk zuno-proc-fake)
  configure_file(cmake/${pc}.pc.in ${CMAKE_CURRENT_BINARY_DIR}/${pc}.pc @ONLY)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/${pc}.pc COMPONENT sdk
          DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endforeach()

# Each package's copyright and changelog, in the place and form Debian wants them; the
# changelog holds NEWS.md's entries (packaging/changelog.awk), and the configure runs again
# when NEWS.md changes.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS NEWS.md packaging/changelog.awk)
foreach(component_package IN ITEMS "voice;zuno-voice" "sdk;zuno-proc-sdk-dev" "fake;zuno-proc-fake")
  list(GET component_package 0 component)
  list(GET component_package 1 PACKAGE)
  set(doc ${CMAKE_CURRENT_BINARY_DIR}/doc/${PACKAGE})
  file(MAKE_DIRECTORY ${doc})
  execute_process(COMMAND awk -v package=${PACKAGE} -v version=${PROJECT_VERSION}
                          -v release_date=${ZUNO_RELEASE_DATE} -f packaging/changelog.awk NEWS.md
                  WORKING_DIRECTORY ${PROJECT_SOURCE_DIR} OUTPUT_FILE ${doc}/changelog
                  RESULT_VARIABLE written)
  if(NOT written EQUAL 0)
    message(FATAL_ERROR "the changelog of ${PACKAGE} could not be written from NEWS.md (above)")
  endif()
  execute_process(COMMAND gzip -9nf ${doc}/changelog COMMAND_ERROR_IS_FATAL ANY)
  install(FILES packaging/copyright ${doc}/changelog.gz COMPONENT ${component}
          DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${PACKAGE})
endforeach()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Zuno Voice developers <dev@zuno.invalid>")
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL voice sdk fake)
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
# What the headers need: Boost 1.81 and a C++23 standard library, g++ 12's.
set(CPACK_DEBIAN_SDK_PACKAGE_DEPENDS "libboost1.81-dev, libboost-json1.81-dev, libstdc++-12-dev")
set(CPACK_DEBIAN_SDK_PACKAGE_RECOMMENDS "zuno-proc-fake")
set(CPACK_COMPONENT_SDK_DESCRIPTION
    "client SDK for the zuno_proc supervisor
The static libraries zuno_proc_sdk and zuno_rpc with their C++23
headers, a CMake package and pkg-config files: typed calls of the
supervisor's methods over its Unix socket; and zuno_proc_fake, the
stand-in supervisor as a library for the tests of programs that use
them. Programs that use them are built with g++ 12 or newer.")
set(CPACK_DEBIAN_FAKE_PACKAGE_NAME zuno-proc-fake)
set(CPACK_DEBIAN_FAKE_PACKAGE_SECTION devel)
set(CPACK_COMPONENT_FAKE_DESCRIPTION
    "stand-in for the zuno_proc supervisor, for tests
zuno_proc_fake is a real HTTP/1.1 JSON-RPC server on a Unix socket that
answers as the zuno_proc supervisor would, or as a script says, and
logs every connection: for the tests of programs that talk to the
supervisor, such as zuno_voice and users of its client SDK.")
# CPack cannot write the field: the SDK's files are the same on every architecture but its
# libraries', which lie in the multiarch directory, so its packages for several may be
# installed side by side.
set(CPACK_POST_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/multiarch.cmake)
# The same bytes from two builds of one commit: see reproducible.cmake.
execute_process(COMMAND date -u -d "${ZUNO_RELEASE_DATE}" +%s OUTPUT_VARIABLE CPACK_ZUNO_RELEASE_EPOCH
                OUTPUT_STRIP_TRAILING_WHITESPACE)
set(CPACK_ZUNO_SOURCE_DIR ${PROJECT_SOURCE_DIR})
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_LIST_DIR}/reproducible.cmake)
set(CPACK_ZUNO_MULTI_ARCH_SAME zuno-proc-sdk-dev)
include(CPack)
