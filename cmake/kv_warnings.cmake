# kv_target_warnings(target): the project's warning set, as errors when KV_WARNINGS_AS_ERRORS.
#
# -Wnull-dereference is left out: GCC reports it only from the erroneous-path analysis that runs
# at -O2 and above, and there it fires on Boost.Asio's scheduler and libstdc++'s streambuf once
# they are inlined into our files, never on a path of ours; at -O0 (the dev preset) it reports
# nothing. The sanitizer preset catches real null dereferences at run time.
function(kv_target_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor
                                           -Wold-style-cast -Wcast-align -Woverloaded-virtual
                                           -Wformat=2 -Wimplicit-fallthrough)
  if(KV_WARNINGS_AS_ERRORS)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()
