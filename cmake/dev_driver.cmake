# Embeds the dev runtime's JavaScript driver (src/devserver/driver/) into the
# binary as a byte array, so `oakhollow dev` writes it out next to the
# project instead of looking for it beside the executable.

set(OAKHOLLOW_DEV_DRIVER_SOURCE ${CMAKE_SOURCE_DIR}/src/devserver/driver/dev-driver.mjs)
set(OAKHOLLOW_DEV_DRIVER_OUTPUT ${CMAKE_BINARY_DIR}/generated/dev_driver_data.cpp)
set(OAKHOLLOW_DEV_DRIVER_SCRIPT ${CMAKE_SOURCE_DIR}/cmake/scripts/embed_dev_driver.cmake)

add_custom_command(
  OUTPUT ${OAKHOLLOW_DEV_DRIVER_OUTPUT}
  COMMAND ${CMAKE_COMMAND}
          -DSOURCE=${OAKHOLLOW_DEV_DRIVER_SOURCE}
          -DOUTPUT=${OAKHOLLOW_DEV_DRIVER_OUTPUT}
          -P ${OAKHOLLOW_DEV_DRIVER_SCRIPT}
  DEPENDS ${OAKHOLLOW_DEV_DRIVER_SOURCE} ${OAKHOLLOW_DEV_DRIVER_SCRIPT}
  COMMENT "Embedding the dev runtime driver"
  VERBATIM)

list(APPEND OAKHOLLOW_EXTRA_SOURCES ${OAKHOLLOW_DEV_DRIVER_OUTPUT})
