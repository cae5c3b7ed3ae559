# Embeds the starter templates (templates/<name>/...) into the binary: a
# generated C++ source holds every file's bytes and path, so the installed
# tool needs nothing beside it. Regenerated whenever a template file, the
# list of shared files or the generator changes.

set(OAKHOLLOW_TEMPLATES_DIR ${CMAKE_SOURCE_DIR}/templates)
set(OAKHOLLOW_TEMPLATES_OUTPUT ${CMAKE_BINARY_DIR}/generated/templates_data.cpp)
set(OAKHOLLOW_TEMPLATES_SCRIPT ${CMAKE_SOURCE_DIR}/cmake/scripts/embed_templates.cmake)

file(GLOB_RECURSE OAKHOLLOW_TEMPLATE_FILES CONFIGURE_DEPENDS LIST_DIRECTORIES false
     ${OAKHOLLOW_TEMPLATES_DIR}/*)

add_custom_command(
  OUTPUT ${OAKHOLLOW_TEMPLATES_OUTPUT}
  COMMAND ${CMAKE_COMMAND}
          -DTEMPLATES_DIR=${OAKHOLLOW_TEMPLATES_DIR}
          -DOUTPUT=${OAKHOLLOW_TEMPLATES_OUTPUT}
          -P ${OAKHOLLOW_TEMPLATES_SCRIPT}
  DEPENDS ${OAKHOLLOW_TEMPLATE_FILES} ${OAKHOLLOW_TEMPLATES_SCRIPT}
  COMMENT "Embedding starter templates"
  VERBATIM)

list(APPEND OAKHOLLOW_EXTRA_SOURCES ${OAKHOLLOW_TEMPLATES_OUTPUT})
