# The rules of the build without CMake, for any POSIX make: included by
# the top-level Makefile after config.mk, which ./configure writes (and, in
# a build directory of its own, by the Makefile it writes there).  Sources
# are named by their paths under $(srcdir); everything built lands in the
# directory make runs in.

TOOL = $(srcdir)/tools/pdlresctl
HOSTBUILD = $(srcdir)/hostbuild

all: pdlresctl pdlresctl.1

pdlresctl: pdlresctl.o store_calls.o
	$(CXX) $(CXXFLAGS) $(CXX98) $(LDFLAGS) $(STATIC_RUNTIME) $(HARDENING_FLAGS) \
	  $(RUN_PATH_FLAG) -o pdlresctl pdlresctl.o store_calls.o $(QUVASK_LIBRARY) $(QUVASK_LIBS)

pdlresctl.o: $(TOOL)/pdlresctl.cc $(TOOL)/store_calls.h config.mk
	$(CXX) $(CPPFLAGS) $(CXXFLAGS) $(CXX98) -I$(TOOL) -c $(TOOL)/pdlresctl.cc -o pdlresctl.o

# The store calls as the configure's probes were compiled: the C compiler,
# its flags, its switch for position-independent code and the store flags
# found, store_types.h and store_includes.h from here, quvask.h from the
# store.
store_calls.o: $(TOOL)/store_calls.c $(TOOL)/store_calls.h store_types.h store_includes.h config.mk
	$(CC) $(CPPFLAGS) $(CFLAGS) $(PIC_FLAG) $(STORE_CFLAGS) -I. -I$(TOOL) -I$(QUVASK_INCLUDE) \
	  -c $(TOOL)/store_calls.c -o store_calls.o

# The host store's man page: the bundled store's blocks and the source's
# comments dropped.
pdlresctl.1: $(TOOL)/pdlresctl.1.in $(HOSTBUILD)/man_page.awk
	awk -f $(HOSTBUILD)/man_page.awk variant=host-store $(TOOL)/pdlresctl.1.in >pdlresctl.1.new
	mv pdlresctl.1.new pdlresctl.1

install: pdlresctl pdlresctl.1
	mkdir -p $(DESTDIR)$(bindir) $(DESTDIR)$(mandir)/man1
	cp pdlresctl $(DESTDIR)$(bindir)/pdlresctl
	chmod 755 $(DESTDIR)$(bindir)/pdlresctl
	cp pdlresctl.1 $(DESTDIR)$(mandir)/man1/pdlresctl.1
	chmod 644 $(DESTDIR)$(mandir)/man1/pdlresctl.1

uninstall:
	rm -f $(DESTDIR)$(bindir)/pdlresctl $(DESTDIR)$(mandir)/man1/pdlresctl.1

clean:
	rm -f pdlresctl pdlresctl.o store_calls.o pdlresctl.1 pdlresctl.1.new

.PHONY: all install uninstall clean
