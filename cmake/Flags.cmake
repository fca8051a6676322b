# The flags and definitions our targets build with, as usage requirements
# of interface targets that each target links, instead of options set for
# the whole tree (which would reach GoogleTest's sources in a cross build,
# and had to be undone again where they did not belong):
#
#   quillon_code     every target of ours, privately: strict warnings, and
#                    the sanitizers or libFuzzer's instrumentation in those
#                    presets' builds
#   quillon_box_abi  what runs on the box, publicly (the ABI of its headers):
#                    64-bit file offsets and time in the cross build
#
# quillon_code(TARGET) links the first; the programs' libraries link the
# second themselves.

add_library(quillon_warnings INTERFACE)
target_compile_options(quillon_warnings INTERFACE -Wall -Wextra -Werror)

add_library(quillon_sanitize INTERFACE)
if(QUILLON_SANITIZE)
  target_compile_options(quillon_sanitize INTERFACE -fsanitize=address,undefined
                         -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  target_link_options(quillon_sanitize INTERFACE -fsanitize=address,undefined)
endif()
if(QUILLON_FUZZ)
  # The programs' code instrumented for libFuzzer; the fuzz targets link
  # its runtime themselves (quillon_fuzzer).
  target_compile_options(quillon_sanitize INTERFACE -fsanitize=fuzzer-no-link,address,undefined
                         -fno-sanitize-recover=undefined -fno-omit-frame-pointer -g -O1)
  target_link_options(quillon_sanitize INTERFACE -fsanitize=address,undefined)
endif()

add_library(quillon_code INTERFACE)
target_link_libraries(quillon_code INTERFACE quillon_warnings quillon_sanitize)

add_library(quillon_box_abi INTERFACE)
if(CMAKE_CROSSCOMPILING)
  # 64-bit file offsets, sizes and inode numbers on the 32-bit box: without
  # them stat and readdir fail with EOVERFLOW on file systems whose values do
  # not fit 32 bits (directory cookies of ext4 as a 64-bit kernel hands them
  # to qemu-user, inode numbers of large file systems), and the store's
  # images would silently drop out of the listing. And 64-bit time: the 32-bit
  # time() fails (EOVERFLOW) from 2038-01-19 on, and the menu's idle timer,
  # read through it, would never run out.
  target_compile_definitions(quillon_box_abi INTERFACE _FILE_OFFSET_BITS=64 _TIME_BITS=64)
endif()

# Our code's flags for a target (warnings; sanitizers where the build has them).
function(quillon_code target)
  target_link_libraries(${target} PRIVATE quillon_code)
endfunction()

# A target of ours that runs on the box: its flags and the box's ABI.
function(quillon_box_code target)
  target_link_libraries(${target} PRIVATE quillon_code PUBLIC quillon_box_abi)
endfunction()
