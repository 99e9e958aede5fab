# cmake --install: the executable, the udev rule, the guides with the worked example and the
# example controllers, the copyright file, the bash completion, and the manual page. Nothing of the tests or the labs is installed.
include(GNUInstallDirs)

# udev reads rules from <prefix>/lib/udev/rules.d for the prefixes /usr and /usr/local.
set(ORVEK_UDEV_RULES_DIR "lib/udev/rules.d" CACHE STRING
    "Where the udev rule goes (relative to the install prefix, or absolute)")
set(ORVEK_DOC_DIR "${CMAKE_INSTALL_DATAROOTDIR}/doc/orvek-flasher")

install(TARGETS orvek-flasher RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PROJECT_SOURCE_DIR}/packaging/60-orvek-flasher.rules ${PROJECT_SOURCE_DIR}/packaging/61-orvek-flasher-usbfs.rules
        DESTINATION ${ORVEK_UDEV_RULES_DIR})
# The guides keep the source tree's layout (README.md, docs/, examples/), so that every
# relative link between them, to the examples and to the bench page's image works in the
# installed copy as in the source tree; tests/e2e/package_test.sh follows every link.
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/CONTRIBUTING.md DESTINATION ${ORVEK_DOC_DIR})
install(FILES ${PROJECT_SOURCE_DIR}/docs/recipe.md ${PROJECT_SOURCE_DIR}/docs/controller.md
        ${PROJECT_SOURCE_DIR}/docs/bench.png ${PROJECT_SOURCE_DIR}/docs/orvek-flasher.1
        DESTINATION ${ORVEK_DOC_DIR}/docs)
install(FILES ${PROJECT_SOURCE_DIR}/scripts/packages/run.txt DESTINATION ${ORVEK_DOC_DIR}/scripts/packages)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/debian/copyright DESTINATION ${ORVEK_DOC_DIR})
install(FILES ${PROJECT_SOURCE_DIR}/packaging/bash-completion/orvek-flasher
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/bash-completion/completions)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/examples/recipe-guide DESTINATION ${ORVEK_DOC_DIR}/examples)
# The example controllers without the npm packages of a checkout (npm ci brings them back).
install(DIRECTORY ${PROJECT_SOURCE_DIR}/examples/controller DESTINATION ${ORVEK_DOC_DIR}/examples
        PATTERN node_modules EXCLUDE)

# The manual page, compressed as Debian installs manual pages (-n: no name or time stamp,
# so the package is the same from one build to the next).
find_program(GZIP_PROGRAM gzip REQUIRED)
set(ORVEK_MAN_PAGE ${CMAKE_BINARY_DIR}/orvek-flasher.1.gz)
add_custom_command(OUTPUT ${ORVEK_MAN_PAGE}
  COMMAND ${GZIP_PROGRAM} -9n -c ${PROJECT_SOURCE_DIR}/docs/orvek-flasher.1 > ${ORVEK_MAN_PAGE}
  DEPENDS ${PROJECT_SOURCE_DIR}/docs/orvek-flasher.1 VERBATIM)
add_custom_target(orvek-man-page ALL DEPENDS ${ORVEK_MAN_PAGE})
install(FILES ${ORVEK_MAN_PAGE} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
