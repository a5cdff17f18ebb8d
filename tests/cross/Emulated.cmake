# The tests of a cross-built tree, on this machine through the emulator (qemu-user): the unit and
# integration tests (registered before this file), a day of the logbook end to end with the
# cross-built carwatch and carwatch-draw against the simulator (which runs on this machine's
# Python), and the drawer's picture compared with this machine's own drawer's.
if(NOT CMAKE_CROSSCOMPILING_EMULATOR)
  message(FATAL_ERROR "a cross-built tree's tests need an emulator (qemu-user-static): "
                      "scripts/install-deps.sh arm64 installs it")
endif()
list(JOIN CMAKE_CROSSCOMPILING_EMULATOR " " emulator)

# The programs as an owner installs them, side by side, each started through the emulator.
# Without binfmt_misc the kernel cannot start a foreign program itself, so carwatch's drawer
# (and its stream receiver) beside it is a script that hands the real one to the emulator; carwatch finds it beside its
# own file, which the emulator reports as this copy (not the build tree's, whose neighbour is the
# foreign drawer).
set(EMULATED ${CMAKE_BINARY_DIR}/emulated)
set(runnable OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ
    WORLD_EXECUTE)
file(GENERATE OUTPUT ${EMULATED}/carwatch-draw
     CONTENT "#!/bin/sh\nexec ${emulator} $<TARGET_FILE:carwatch-draw> \"$@\"\n"
     FILE_PERMISSIONS ${runnable})
file(GENERATE OUTPUT ${EMULATED}/carwatch-stream
     CONTENT "#!/bin/sh\nexec ${emulator} $<TARGET_FILE:carwatch-stream> \"$@\"\n"
     FILE_PERMISSIONS ${runnable})
file(GENERATE OUTPUT ${EMULATED}/run-carwatch
     CONTENT "#!/bin/sh\nexec ${emulator} ${EMULATED}/carwatch \"$@\"\n"
     FILE_PERMISSIONS ${runnable})
add_custom_target(emulated_carwatch ALL
  COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:carwatch> ${EMULATED}/carwatch
  DEPENDS carwatch carwatch-draw carwatch-stream
  COMMENT "Placing carwatch beside its emulated drawer")

target_compile_definitions(integration_logbook PRIVATE CARWATCH_DRAW_EXE="${EMULATED}/carwatch-draw")
target_compile_definitions(integration_stream PRIVATE
  CARWATCH_STREAM_EXE="${EMULATED}/carwatch-stream")

# A day of the logbook: drives, charges, kills and restarts, the picture and the CSV files.
add_test(NAME e2e_logbook_emulated
         COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/e2e/test_logbook.py
                 --carwatch ${EMULATED}/run-carwatch)
set_tests_properties(e2e_logbook_emulated PROPERTIES LABELS "e2e;emulated" TIMEOUT 900)

# A native tree to compare with (CARWATCH_NATIVE_BUILD, as scripts/test builds build/ with the
# package made from it beside its programs): the same requests drawn by this drawer and by its
# carwatch-draw give the same pictures, within rounding, and this package depends on the same
# packages as that one.
set(CARWATCH_NATIVE_BUILD "" CACHE PATH "a native build tree to compare pictures and packages with")
set(same_depends)
if(CARWATCH_NATIVE_BUILD)
  execute_process(COMMAND dpkg --print-architecture OUTPUT_VARIABLE native
                  OUTPUT_STRIP_TRAILING_WHITESPACE)
  set(same_depends --same-depends-as
      ${CARWATCH_NATIVE_BUILD}/carwatch_${PROJECT_VERSION}_${native}.deb)
  add_test(NAME pictures_emulated
           COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/cross/test_pictures.py
                   --draw ${EMULATED}/carwatch-draw
                   --native-draw ${CARWATCH_NATIVE_BUILD}/carwatch-draw)
  set_tests_properties(pictures_emulated PROPERTIES LABELS "draw;emulated" TIMEOUT 300)
endif()

# The package, built from this tree by scripts/package --arch (scripts/test does), judged as the
# native one is, its programs run through the emulator.
add_test(NAME package_emulated
         COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/deploy/test_package.py
                 --arch ${CPACK_DEBIAN_PACKAGE_ARCHITECTURE} --build-dir ${CMAKE_BINARY_DIR}
                 --deb ${CMAKE_BINARY_DIR}/carwatch_${PROJECT_VERSION}_${CPACK_DEBIAN_PACKAGE_ARCHITECTURE}.deb
                 --emulator "${emulator}" ${same_depends})
set_tests_properties(package_emulated PROPERTIES LABELS "deploy;package;emulated" TIMEOUT 600
                     SKIP_RETURN_CODE 77)

paced_tests(e2e_logbook_emulated)
share_the_cores()
