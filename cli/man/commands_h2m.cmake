# Writes a help2man include file with one subsection per command, each the command's own
# --help text, so that the manual shows the same options and examples as the program.
# Usage: cmake -DCLI=<brevindel-cli> -DOUT=<file.h2m> -P commands_h2m.cmake
execute_process(COMMAND ${CLI} --help OUTPUT_VARIABLE main RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${CLI} --help failed")
endif()
# The command names are the indented words of the "Commands:" block.
string(REGEX MATCH "\nCommands:\n([^\n]+\n)+" block "${main}")
string(REGEX MATCHALL "\n  [a-z]+" names "${block}")
set(text "[COMMANDS]\n")
foreach(name IN LISTS names)
  string(STRIP "${name}" name)
  execute_process(COMMAND ${CLI} ${name} --help OUTPUT_VARIABLE help RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${CLI} ${name} --help failed")
  endif()
  # Literal text for roff: backslashes and dashes escaped, no line taken for a request.
  string(REPLACE "\\" "\\e" help "${help}")
  string(REPLACE "-" "\\-" help "${help}")
  string(REGEX REPLACE "(^|\n)([.'])" "\\1\\\\&\\2" help "${help}")
  string(APPEND text ".SS ${name}\n.nf\n${help}.fi\n")
endforeach()
file(WRITE ${OUT} "${text}")
