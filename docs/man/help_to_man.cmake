# Writes the kvxcps(1) manual page from the tool's own help texts, so that the page and
# `kvxcps --help` never disagree. Run at build time:
#
#   cmake -DTOOL=<path of kvxcps> -DOUTPUT=<kvxcps.1> -DVERSION=<x.y.z> -P help_to_man.cmake
#
# The page has the top-level description, the global options, one subsection per command (its
# description, usage, arguments and options as its --help prints them) and the footer of the
# top-level help (environment, files, exit status). Only CMake is needed.
cmake_minimum_required(VERSION 3.25)

foreach(required TOOL OUTPUT VERSION)
  if(NOT DEFINED ${required})
    message(FATAL_ERROR "help_to_man.cmake needs -D${required}=...")
  endif()
endforeach()

# The help text of `kvxcps ARGS --help`; a failing run stops the build.
function(tool_help out)
  execute_process(COMMAND ${TOOL} ${ARGN} --help
                  OUTPUT_VARIABLE text ERROR_VARIABLE error RESULT_VARIABLE result TIMEOUT 30)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "'${TOOL} ${ARGN} --help' failed (${result}): ${error}")
  endif()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# Text made safe for roff: backslashes escaped, minus signs kept as minus signs, and no line
# starting with a control character.
function(roff_escape out text)
  string(REPLACE "\\" "\\e" text "${text}")
  string(REPLACE "-" "\\-" text "${text}")
  string(REGEX REPLACE "(^|\n)([.'])" "\\1\\\\&\\2" text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# The help text split into lines. CMake lists treat ";" as a separator and "[" "]" as
# brackets, so those are swapped for placeholders while the text is a list.
function(help_lines out text)
  string(REPLACE ";" "<SEMICOLON>" text "${text}")
  string(REPLACE "[" "<LBRACKET>" text "${text}")
  string(REPLACE "]" "<RBRACKET>" text "${text}")
  string(REPLACE "\n" ";" lines "${text}")
  set(${out} "${lines}" PARENT_SCOPE)
endfunction()

function(restore out line)
  string(REPLACE "<SEMICOLON>" ";" line "${line}")
  string(REPLACE "<LBRACKET>" "[" line "${line}")
  string(REPLACE "<RBRACKET>" "]" line "${line}")
  set(${out} "${line}" PARENT_SCOPE)
endfunction()

# Turns one --help text into roff. Before the first "Usage:" line is the description (plain
# paragraphs, "Example:" lines set as literal commands); then the usage line; then sections
# ("Options:", "Positionals:", "Subcommands:") whose entries are "  NAME  TEXT" with further
# lines of TEXT indented deeper. With `skip_subcommands` the "Subcommands:" section is left
# out (the commands get subsections of their own).
function(help_to_roff out text skip_subcommands)
  help_lines(lines "${text}")
  set(roff "")
  set(state description)
  set(in_paragraph FALSE)
  foreach(raw IN LISTS lines)
    restore(line "${raw}")
    roff_escape(escaped "${line}")
    if(line MATCHES "^Usage: (.*)$")
      string(REGEX REPLACE "^[^ ]*kvxcps" "kvxcps" usage "${CMAKE_MATCH_1}")
      roff_escape(usage "${usage}")
      string(APPEND roff ".PP\n.B Usage:\n.nf\n${usage}\n.fi\n")
      set(state sections)
    elseif(line MATCHES "^([A-Za-z]+):$" AND NOT state STREQUAL "description")
      set(section "${CMAKE_MATCH_1}")
      if(section STREQUAL "Subcommands" AND skip_subcommands)
        set(state skipping)
      else()
        string(APPEND roff ".PP\n.B ${section}:\n")
        set(state sections)
      endif()
    elseif(state STREQUAL "skipping")
      continue()
    elseif(state STREQUAL "description")
      # The help wraps its paragraphs to the terminal: lines in a row are one paragraph, an
      # empty line ends it.
      if(line MATCHES "^Example: (.*)$")
        roff_escape(example "${CMAKE_MATCH_1}")
        string(APPEND roff ".PP\nExample:\n.RS\n.nf\n${example}\n.fi\n.RE\n")
        set(in_paragraph FALSE)
      elseif(line STREQUAL "")
        set(in_paragraph FALSE)
      elseif(in_paragraph)
        string(APPEND roff "${escaped}\n")
      else()
        string(APPEND roff ".PP\n${escaped}\n")
        set(in_paragraph TRUE)
      endif()
    elseif(line MATCHES "^  ([^ ].*[^ ]|[^ ])   +([^ ].*)$")
      roff_escape(name "${CMAKE_MATCH_1}")
      roff_escape(description "${CMAKE_MATCH_2}")
      string(APPEND roff ".TP\n.B ${name}\n${description}\n")
    elseif(line MATCHES "^  (-[^ ]+ [A-Z][A-Z:_]*( \\.\\.\\.)?) +([^ ].*)$")
      # An option whose name and type overflow their column is followed by a single space.
      roff_escape(name "${CMAKE_MATCH_1}")
      roff_escape(description "${CMAKE_MATCH_3}")
      string(APPEND roff ".TP\n.B ${name}\n${description}\n")
    elseif(line MATCHES "^  ([^ ].*)$")
      roff_escape(name "${CMAKE_MATCH_1}")
      string(APPEND roff ".TP\n.B ${name}\n")
    elseif(line MATCHES "^  +(.*)$")
      # The rest of an entry's text, wrapped by the help onto further lines.
      roff_escape(more "${CMAKE_MATCH_1}")
      string(APPEND roff "${more}\n")
    endif()
  endforeach()
  set(${out} "${roff}" PARENT_SCOPE)
endfunction()

# The command names of the top-level help's "Subcommands:" section, in order.
function(command_names out text)
  help_lines(lines "${text}")
  set(names "")
  set(inside FALSE)
  foreach(line IN LISTS lines)
    if(line MATCHES "^Subcommands:$")
      set(inside TRUE)
    elseif(inside AND line MATCHES "^  ([a-z][a-z0-9-]*)( |$)")
      list(APPEND names "${CMAKE_MATCH_1}")
    elseif(inside AND line MATCHES "^[^ ]")
      set(inside FALSE)
    endif()
  endforeach()
  set(${out} "${names}" PARENT_SCOPE)
endfunction()

# Splits a help text into its body and its footer. The footer starts at the first line in
# capitals ("ENVIRONMENT"); section heads of the help itself ("Options:") end in a colon and
# never match. Every command's help repeats the footer; the page shows it once, at the end.
function(split_footer body_out footer_out text)
  set(footer "")
  string(REGEX MATCH "\n[A-Z][A-Z ]+\n.*$" footer "${text}")
  if(NOT footer STREQUAL "")
    string(LENGTH "${footer}" footer_length)
    string(LENGTH "${text}" text_length)
    math(EXPR keep "${text_length} - ${footer_length}")
    string(SUBSTRING "${text}" 0 ${keep} text)
  endif()
  set(${body_out} "${text}" PARENT_SCOPE)
  set(${footer_out} "${footer}" PARENT_SCOPE)
endfunction()

tool_help(top)
command_names(commands "${top}")
list(LENGTH commands command_count)
if(command_count EQUAL 0)
  message(FATAL_ERROR "no commands found in '${TOOL} --help'")
endif()

# The first line of the top-level help is "kvxcps: <summary>"; the footer follows the last
# section, after an empty line, and is kept apart as the closing sections of the page.
string(REGEX MATCH "^kvxcps: ([^\n]*)" summary_line "${top}")
set(summary "${CMAKE_MATCH_1}")
if(summary STREQUAL "")
  message(FATAL_ERROR "the top-level help does not start with 'kvxcps: <summary>'")
endif()
# (REGEX REPLACE would apply "^" at every match, so the first line is cut off by position.)
string(FIND "${top}" "\n" first_line_end)
math(EXPR body_start "${first_line_end} + 1")
string(SUBSTRING "${top}" ${body_start} -1 top_body)
split_footer(top_body footer "${top_body}")

roff_escape(summary_roff "${summary}")
# string(TIMESTAMP) honours SOURCE_DATE_EPOCH, so a packaged page can be reproducible.
string(TIMESTAMP page_date "%Y-%m-%d" UTC)

set(page ".\\\" Generated from the help texts of kvxcps ${VERSION}; edit those, not this file.\n")
string(APPEND page ".TH KVXCPS 1 \"${page_date}\" \"kvxcps ${VERSION}\" \"User Commands\"\n")
string(APPEND page ".SH NAME\nkvxcps \\- ${summary_roff}\n")
string(APPEND page ".SH SYNOPSIS\n.B kvxcps\n[\\fB\\-\\-module\\fR \\fIPATH\\fR] \\fICOMMAND\\fR [\\fIARGUMENTS\\fR...]\n")
# Each command's help, read once: its usage line goes into the synopsis, the rest into its
# subsection.
foreach(command IN LISTS commands)
  tool_help(command_help ${command})
  split_footer(command_help unused "${command_help}")
  set(help_${command} "${command_help}")
  string(REGEX MATCH "\nUsage: [^ \n]*kvxcps ${command}([^\n]*)" usage_line "${command_help}")
  string(STRIP "${CMAKE_MATCH_1}" usage_args)
  roff_escape(usage_args "${usage_args}")
  string(APPEND page ".br\n.B kvxcps ${command}\n${usage_args}\n")
endforeach()
help_to_roff(top_roff "${top_body}" TRUE)
string(APPEND page ".SH DESCRIPTION\nkvxcps: ${summary_roff}\n${top_roff}")
string(APPEND page ".SH COMMANDS\n")
foreach(command IN LISTS commands)
  help_to_roff(command_roff "${help_${command}}" FALSE)
  string(APPEND page ".SS ${command}\n${command_roff}")
endforeach()

# Footer sections: a line in capitals starts one, the lines after it are its paragraphs
# ("  NAME  TEXT" entries become tagged paragraphs as elsewhere).
if(NOT footer STREQUAL "")
  help_lines(footer_lines "${footer}")
  foreach(raw IN LISTS footer_lines)
    restore(line "${raw}")
    if(line MATCHES "^([A-Z][A-Z ]+)$")
      string(APPEND page ".SH ${CMAKE_MATCH_1}\n")
    elseif(line MATCHES "^  ([^ ].*[^ ]|[^ ])   +([^ ].*)$")
      roff_escape(name "${CMAKE_MATCH_1}")
      roff_escape(description "${CMAKE_MATCH_2}")
      string(APPEND page ".TP\n.B ${name}\n${description}\n")
    elseif(line MATCHES "^    +(.*)$")
      roff_escape(more "${CMAKE_MATCH_1}")
      string(APPEND page "${more}\n")
    elseif(line MATCHES "^  (.*)$")
      roff_escape(paragraph "${CMAKE_MATCH_1}")
      string(APPEND page "${paragraph}\n")
    elseif(NOT line STREQUAL "")
      roff_escape(paragraph "${line}")
      string(APPEND page ".PP\n${paragraph}\n")
    endif()
  endforeach()
endif()

file(WRITE "${OUTPUT}.tmp" "${page}")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
