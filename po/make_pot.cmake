# SPDX-License-Identifier: GPL-2.0-or-later
# Writes the template of the text domain from the plugin's sources:
#   cmake -DSOURCE_DIR=<repository> -DOUTPUT=<file.pot> -P make_pot.cmake
# The sources are listed when it runs, so new files are picked up without
# configuring again. References name the file only: a template that changes
# whenever a line moves would be out of date after every edit.
foreach(variable SOURCE_DIR OUTPUT)
  if(NOT DEFINED ${variable})
    message(FATAL_ERROR "make_pot.cmake needs -D${variable}=...")
  endif()
endforeach()
find_program(XGETTEXT xgettext REQUIRED)

# The plugin's source folders, as the build names them.
include("${SOURCE_DIR}/sources.cmake")
set(globs "")
foreach(folder ${SKYPE_SOURCE_FOLDERS})
  list(APPEND globs "${SOURCE_DIR}/${folder}/*.cpp" "${SOURCE_DIR}/${folder}/*.h")
endforeach()
file(GLOB_RECURSE sources RELATIVE "${SOURCE_DIR}" ${globs})
list(SORT sources)

execute_process(
  COMMAND "${XGETTEXT}" --language=C++ --from-code=UTF-8 --keyword=_ --keyword=N_
          --add-comments=TRANSLATORS: --add-location=file --sort-output
          --package-name=korvane "--copyright-holder=Morven Hale" --msgid-bugs-address=morven.hale@example.org
          --output=${OUTPUT} ${sources}
  WORKING_DIRECTORY "${SOURCE_DIR}"
  RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "xgettext failed")
endif()
