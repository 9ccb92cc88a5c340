# The linker: lld where it is installed, gold otherwise (binutils has it), else the default.
# Both link the test programs several times faster than the default linker, lld the fastest.
include(CheckLinkerFlag)
check_linker_flag(CXX "-fuse-ld=lld" KORVANI_LINKER_LLD)
if(KORVANI_LINKER_LLD)
  add_link_options(-fuse-ld=lld)
else()
  check_linker_flag(CXX "-fuse-ld=gold" KORVANI_LINKER_GOLD)
  if(KORVANI_LINKER_GOLD)
    add_link_options(-fuse-ld=gold)
  endif()
endif()
