# The Debian package: built, installed, removed and purged in a throw-away
# copy of the machine's root (root: a mount namespace).
add_test(NAME package_install COMMAND bash ${PROJECT_SOURCE_DIR}/packaging/tests/install_test.sh ${CMAKE_BINARY_DIR})
set_tests_properties(package_install PROPERTIES LABELS root TIMEOUT 900 SKIP_REGULAR_EXPRESSION "SKIP:")
