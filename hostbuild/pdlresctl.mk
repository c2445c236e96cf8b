# The rules of the build without CMake, for any POSIX make: included by
# the top-level Makefile after config.mk, which ./configure writes (and, in
# a build directory of its own, by the Makefile it writes there).  Sources
# are named by their paths under $(srcdir); everything built lands in the
# directory make runs in.  config.mk's paths stand as they are; every other
# value there is quoted, word by word, for the shell of these rules.

TOOL = $(srcdir)/tools/pdlresctl
HOSTBUILD = $(srcdir)/hostbuild
# Everything the rules build: what make clean removes, and what ./configure
# removes when it writes a config.mk unlike the one they were built for.
BUILT = pdlresctl pdlresctl.o store_calls.o pdlresctl.1 pdlresctl.1.new pdlresctl-check pdlresctl-check.o check-lists check-lists.o

# What config.mk was written for, checked before make builds anything from
# the store, checks the tool or installs it: a file of the store, a
# compiler or a header the configure wrote whose contents changed since
# stops make, naming it, until ./configure has checked it again (and
# removed what was built for the old one).
UNCHANGED = $(POSIX_SHELL) $(HOSTBUILD)/store_sums.sh check

# The tool's link, as the configure's probes linked the store calls: its
# C++ compiler and flags, its runtime linked in, the hardening flags and
# the run path to a shared store; then the store calls and the store.
LINK = $(CXX) $(CXXFLAGS) $(CXX98) $(LDFLAGS) $(STATIC_RUNTIME) $(HARDENING_FLAGS) $(RUN_PATH_FLAG)
STORE = store_calls.o $(QUVASK_LIBRARY) $(QUVASK_LIBS)

all: unchanged pdlresctl pdlresctl.1

unchanged:
	@$(UNCHANGED)

# The store's library replaced: make stops for the configure above.
pdlresctl: pdlresctl.o store_calls.o $(QUVASK_LIBRARY)
	@$(UNCHANGED)
	$(LINK) -o pdlresctl pdlresctl.o $(STORE)

pdlresctl.o: $(TOOL)/pdlresctl.cc $(TOOL)/store_calls.h config.mk
	$(CXX) $(CPPFLAGS) $(CXXFLAGS) $(CXX98) -I$(TOOL) -c $(TOOL)/pdlresctl.cc -o pdlresctl.o

# The store calls as the configure's probes were compiled: the C compiler,
# its flags, its switch for position-independent code and the store flags
# found, store_types.h and store_includes.h from here, quvask.h from the
# store.
store_calls.o: $(TOOL)/store_calls.c $(TOOL)/store_calls.h store_types.h store_includes.h \
  $(QUVASK_INCLUDE)/quvask.h config.mk
	@$(UNCHANGED)
	$(CC) $(CPPFLAGS) $(CFLAGS) $(PIC_FLAG) $(STORE_CFLAGS) -I. -I$(TOOL) -I$(QUVASK_INCLUDE) \
	  -c $(TOOL)/store_calls.c -o store_calls.o

# The host store's man page: the bundled store's blocks and the source's
# comments dropped.
pdlresctl.1: $(TOOL)/pdlresctl.1.in $(HOSTBUILD)/man_page.awk
	awk -f $(HOSTBUILD)/man_page.awk variant=host-store $(TOOL)/pdlresctl.1.in >pdlresctl.1.new
	mv pdlresctl.1.new pdlresctl.1

# make check: the tool's check copy, built from the same source and store
# calls with every fixed path under $(CHECK_ROOT) (never installed), run
# through the store on a copy of the live configuration (or of
# CHECK_CONFIG=FILE); check-lists reads both lists through the same store
# calls.  CHECK_EMULATOR: what runs the programs where they cannot run
# themselves (a cross build under emulation).
check: pdlresctl-check check-lists
	@$(UNCHANGED)
	CHECK_CONFIG="$(CHECK_CONFIG)" $(POSIX_SHELL) $(HOSTBUILD)/check.sh ./pdlresctl-check ./check-lists \
	  $(CHECK_ROOT) $(CHECK_EMULATOR)

pdlresctl-check: pdlresctl-check.o store_calls.o $(QUVASK_LIBRARY)
	@$(UNCHANGED)
	$(LINK) -o pdlresctl-check pdlresctl-check.o $(STORE)

pdlresctl-check.o: $(TOOL)/pdlresctl.cc $(TOOL)/store_calls.h config.mk
	$(CXX) $(CPPFLAGS) $(CXXFLAGS) $(CXX98) -I$(TOOL) -DPDLRESCTL_CHECK_ROOT='"$(CHECK_ROOT)"' \
	  -c $(TOOL)/pdlresctl.cc -o pdlresctl-check.o

check-lists: check-lists.o store_calls.o $(QUVASK_LIBRARY)
	@$(UNCHANGED)
	$(LINK) -o check-lists check-lists.o $(STORE)

check-lists.o: $(HOSTBUILD)/check_lists.cc $(TOOL)/store_calls.h config.mk
	$(CXX) $(CPPFLAGS) $(CXXFLAGS) $(CXX98) -I$(TOOL) -c $(HOSTBUILD)/check_lists.cc -o check-lists.o

# Its directories made 755 whatever the umask; refused, naming it, where
# the tool's directory or one above it may be written by another account.
install: pdlresctl pdlresctl.1
	@$(UNCHANGED)
	DESTDIR="$(DESTDIR)" $(POSIX_SHELL) $(HOSTBUILD)/install.sh pdlresctl $(bindir) pdlresctl.1 $(mandir)/man1

uninstall:
	rm -f "$(DESTDIR)"$(bindir)/pdlresctl "$(DESTDIR)"$(mandir)/man1/pdlresctl.1

clean:
	rm -f $(BUILT)
	rm -rf $(CHECK_ROOT)

.PHONY: all unchanged check install uninstall clean
