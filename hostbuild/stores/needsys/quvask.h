/*
 * A store header that includes nothing itself: its manual page says to
 * include <sys/types.h>, <stdio.h> and <time.h> first.  It uses caddr_t,
 * u_int and u_long from the first, FILE from the second and struct tm
 * from the third.
 */

typedef caddr_t	QVDB;		/* an open configuration file */

typedef struct qvdatum {
	u_int		qd_flags;	/* the store's */
	char		*qd_text;	/* the value's text */
	u_long		qd_len;		/* the store's */
	struct tm	qd_changed;	/* the store's */
} QVDATUM;

extern QVDB	QV_OpenFile(char *, char *, u_int *);
extern int	QV_GetValue(QVDB, char *, char *, QVDATUM *, u_int *);
extern QVDATUM	*QV_EncodeString(char *, u_int *);
extern int	QV_PutValue(QVDB, char *, char *, QVDATUM *, u_int *);
extern int	QV_FreeVal(QVDATUM *, u_int *);
extern int	QV_CloseFile(QVDB, u_int *);
extern int	QV_DumpFile(QVDB, FILE *, u_int *);
