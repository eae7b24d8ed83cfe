# The Windows setup program, built with makensis from packaging/windows/corvalet.nsi.

find_program(CORVALET_MAKENSIS makensis)

# Adds a target that builds a setup program of the given version around the given client target
# (the desktop client), corvalet-term and the setup helper.
#   corvalet_add_setup(TARGET VERSION x.y.z CLIENT client-target OUTPUT file.exe [ALL])
function(corvalet_add_setup target)
  cmake_parse_arguments(S "ALL" "VERSION;CLIENT;OUTPUT" "" ${ARGN})
  set(script ${CMAKE_SOURCE_DIR}/packaging/windows/corvalet.nsi)
  set(icon ${CMAKE_SOURCE_DIR}/packaging/icons/corvalet.ico)
  add_custom_command(OUTPUT ${S_OUTPUT}
    COMMAND ${CORVALET_MAKENSIS} -V2 -DVERSION=${S_VERSION} -DCLIENT_EXE=$<TARGET_FILE:${S_CLIENT}>
            -DTERM_EXE=$<TARGET_FILE:corvalet-term> -DHELPER_EXE=$<TARGET_FILE:corvalet-setup-helper>
            -DICON=${icon} -DOUTFILE=${S_OUTPUT} ${script}
    DEPENDS ${S_CLIENT} corvalet-term corvalet-setup-helper ${script} ${icon}
    COMMENT "Building the setup program ${S_OUTPUT}"
    VERBATIM)
  if(S_ALL)
    add_custom_target(${target} ALL DEPENDS ${S_OUTPUT})
  else()
    add_custom_target(${target} DEPENDS ${S_OUTPUT})
  endif()
endfunction()

if(CORVALET_MAKENSIS AND TARGET corvalet AND TARGET corvalet-term AND TARGET corvalet-setup-helper)
  corvalet_add_setup(corvalet-setup VERSION ${CORVALET_VERSION} CLIENT corvalet
                     OUTPUT ${CMAKE_BINARY_DIR}/Corvalet-Setup-${CORVALET_VERSION}.exe)
endif()
