# The Debian package (cpack -G DEB, run by scripts/package.sh on a release build). Its
# version is the project's; its dependencies are read from the executable by
# dpkg-shlibdeps, so they name the runtime libraries only.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME orvek-flasher)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Orvek flash server developers <flasher@orvek.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "writes a firmware package to an Android device with fastboot")
set(CPACK_PACKAGE_DESCRIPTION
    "orvek-flasher writes a firmware package (fastboot.yaml, images and partition tables) to one
Android device over USB with the fastboot protocol. It comes with a udev rule that gives the
logged-in user and the plugdev group access to fastboot and ADB devices.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/packaging/debian/postinst ${PROJECT_SOURCE_DIR}/packaging/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# The package holds what cmake/Install.cmake installs; the tests and labs install nothing.
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
include(CPack)
