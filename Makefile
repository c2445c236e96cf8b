# The build without CMake: ./configure --with-quvask=DIR --with-text-member=NAME
# writes config.mk here; then make, make install (DESTDIR honoured),
# make uninstall, make clean.  INSTALL.md says more.
include config.mk
include hostbuild/pdlresctl.mk
