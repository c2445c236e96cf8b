/*
 * A store header in the host's own style: an SCCS ident pragma, the
 * system's own types from <sys/types.h> (caddr_t handle, u_int status
 * word, u_short and u_long members), no include guards and no const.
 */

#pragma ident	"@(#)quvask.h	1.4	97/03/12"

#include <sys/types.h>

typedef caddr_t	QVHANDLE;	/* an open configuration file */

typedef struct qvrec {
	u_short	qr_flags;	/* the store's */
	char	*qr_text;	/* the value's text */
	u_long	qr_len;		/* the store's */
} QVREC;

extern QVHANDLE	QV_OpenFile(char *, char *, u_int *);
extern int	QV_GetValue(QVHANDLE, char *, char *, QVREC *, u_int *);
extern QVREC	*QV_EncodeString(char *, u_int *);
extern int	QV_PutValue(QVHANDLE, char *, char *, QVREC *, u_int *);
extern int	QV_FreeVal(QVREC *, u_int *);
extern int	QV_CloseFile(QVHANDLE, u_int *);
