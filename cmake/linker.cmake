# The linker: lld where it is installed (scripts/setup.sh installs it), gold otherwise (binutils
# has it), else the default. gold links the test programs two to three times faster than the
# default linker; lld takes about half of gold's CPU again, on the server and the test programs.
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
