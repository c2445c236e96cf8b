/* libqvaux: another library that a static store calls into, as a host's
 * store may need the system's network libraries. */
const char *qvaux_origin(void);

const char *qvaux_origin(void) { return "qvaux"; }
