# cmake -DVERSION=<project version> -DCHANGELOG=debian/changelog -P check-version.cmake
# Fails unless the changelog's latest entry carries the project's version (CMakeLists.txt's
# project(), the one place it is written).
file(STRINGS "${CHANGELOG}" first LIMIT_COUNT 1)
if(NOT first MATCHES "^tarvo-agent \\(([^)]+)\\) ")
  message(FATAL_ERROR "${CHANGELOG}: no version in its first line: ${first}")
endif()
if(NOT CMAKE_MATCH_1 STREQUAL VERSION)
  message(FATAL_ERROR "${CHANGELOG} says ${CMAKE_MATCH_1}, CMakeLists.txt's project() says ${VERSION}")
endif()
