# The tests' tiers. Every test carries the CTest label of its tier, so that
# each tier runs alone (ctest -L unit, -L box, -L sim, -L target, -L vm):
#
#   unit    tests/unit/<program>/, tests/fuzz/ (the corpus replays)
#   box     tests/box/<program>/: the whole programs in the box simulator
#   sim     tests/sim/: the box simulator itself
#   target  tests/target/, tests/package/: the box build's programs and package
#   vm      tests/vm/: the boot on the emulated MIPS machine
#   bench   tests/benchmarks/: one quick pass of each benchmark

# Labels every test of the calling folder and of the folders below it.
macro(quillon_tier label)
  set_property(DIRECTORY PROPERTY LABELS ${label})
endmacro()

# Adds every folder below the calling one that has a CMakeLists.txt: the
# per-program folders of the unit and box tiers.
macro(quillon_program_folders)
  file(GLOB programs LIST_DIRECTORIES true ${CMAKE_CURRENT_SOURCE_DIR}/*)
  foreach(program ${programs})
    if(IS_DIRECTORY ${program} AND EXISTS ${program}/CMakeLists.txt)
      add_subdirectory(${program})
    endif()
  endforeach()
endmacro()
