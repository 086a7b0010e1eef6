# Installed layout: the programs, which morvane runs as ./cachet and
# ./pairtally from its working directory, lie together in one folder
# (lib/morvane) with the Python package and the scripts that use them; the
# two commands for users are linked into bin/.
# lib/PACKAGE, where Debian keeps a package's private programs (not the
# multiarch library folder: nothing here is a library).
set(MORVANE_LIBEXEC lib/morvane)

install(TARGETS morvane cachet relsat pairtally decompress
        RUNTIME DESTINATION ${MORVANE_LIBEXEC})
install(FILES ${CMAKE_BINARY_DIR}/VERSION DESTINATION ${MORVANE_LIBEXEC})
install(DIRECTORY ${CMAKE_SOURCE_DIR}/python/morvane DESTINATION ${MORVANE_LIBEXEC}/python
        FILES_MATCHING PATTERN "*.py" PATTERN "__pycache__" EXCLUDE)
# An installed copy is no checkout: version.py reads the commit from here.
install(FILES ${CMAKE_BINARY_DIR}/COMMIT DESTINATION ${MORVANE_LIBEXEC}/python/morvane)
install(PROGRAMS ${CMAKE_SOURCE_DIR}/tools/morvane-mc DESTINATION ${MORVANE_LIBEXEC}/tools)
install(PROGRAMS ${CMAKE_SOURCE_DIR}/bench/suite DESTINATION ${MORVANE_LIBEXEC}/bench)

# bin/morvane-mc and bin/morvane-suite: relative links, so that the
# installed tree may move as a whole (a DESTDIR, a package).
file(RELATIVE_PATH bin_to_libexec /${CMAKE_INSTALL_BINDIR} /${MORVANE_LIBEXEC})
foreach(link "morvane-mc:tools/morvane-mc" "morvane-suite:bench/suite")
  string(REPLACE ":" ";" parts "${link}")
  list(GET parts 0 name)
  list(GET parts 1 target)
  install(CODE "
    set(dir \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
    file(MAKE_DIRECTORY \"\${dir}\")
    file(CREATE_LINK \"${bin_to_libexec}/${target}\" \"\${dir}/${name}\" SYMBOLIC)
    message(STATUS \"Installing: \${dir}/${name} -> ${bin_to_libexec}/${target}\")")
endforeach()

# What Debian asks of every package's documentation folder.
configure_file(${CMAKE_SOURCE_DIR}/cmake/changelog.in ${CMAKE_BINARY_DIR}/changelog @ONLY)
find_program(GZIP gzip REQUIRED)
execute_process(COMMAND ${GZIP} -9n -f ${CMAKE_BINARY_DIR}/changelog)
install(FILES ${CMAKE_SOURCE_DIR}/cmake/copyright ${CMAKE_BINARY_DIR}/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DOCDIR})

# cpack -G DEB (from the build folder): one package with all of it.
set(CPACK_PACKAGE_NAME morvane)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "morvane developers <morvane@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "approximate and exact model counters for CNF formulas")
set(CPACK_PACKAGE_DESCRIPTION
    "morvane estimates the number of models of a propositional formula in\n\
conjunctive normal form by sampling and repeated halving, and hands what is\n\
left to the bundled exact counters cachet and relsat. morvane-mc answers in\n\
the format of the model counting competition, and morvane-suite compares\n\
the estimates with known counts over a folder of formulas.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION science)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The libraries (GMP, BuDDy, CaDiCaL, libarchive) as dpkg-shlibdeps finds
# them; the scripts need python3, the suite's figures matplotlib.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "python3")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "python3-matplotlib")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
