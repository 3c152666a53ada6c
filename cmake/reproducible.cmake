# Read by cpack before it makes each package (CPACK_PROJECT_CONFIG_FILE): every time in the
# archives becomes the last commit's, through SOURCE_DATE_EPOCH, so that two builds of one
# commit give the same bytes (owners are root's already). A SOURCE_DATE_EPOCH given stands;
# outside a git checkout the release date is taken.
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
  execute_process(COMMAND git -C "${CPACK_ZUNO_SOURCE_DIR}" log -1 --format=%ct
                  OUTPUT_VARIABLE epoch OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE failed ERROR_QUIET)
  if(failed OR NOT epoch MATCHES "^[0-9]+$")
    set(epoch "${CPACK_ZUNO_RELEASE_EPOCH}")
  endif()
  set(ENV{SOURCE_DATE_EPOCH} "${epoch}")
endif()
