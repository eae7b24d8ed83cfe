# Builds the page into OUT_DIR with the project's pinned packages. Installs them first (npm ci, from
# package-lock.json) when the source tree has none yet.
# Usage: cmake -DNPM=npm -DSOURCE_DIR=frontend -DOUT_DIR=dir -P this.
cmake_minimum_required(VERSION 3.25)
if(NOT EXISTS "${SOURCE_DIR}/node_modules/.package-lock.json")
  message(STATUS "frontend: installing npm packages (npm ci)")
  execute_process(COMMAND "${NPM}" ci --no-audit --no-fund --loglevel=error
                  WORKING_DIRECTORY "${SOURCE_DIR}" RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "frontend: npm ci failed (${rc})")
  endif()
endif()
execute_process(COMMAND "${NPM}" run build --silent -- --outDir "${OUT_DIR}" --emptyOutDir --logLevel warn
                WORKING_DIRECTORY "${SOURCE_DIR}" RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "frontend: npm run build failed (${rc})")
endif()
