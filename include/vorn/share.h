/* vorn/share.h: part of the public interface. Include <vorn/vorn.h>, which
 * includes the parts in order: mprintf, options, easy, multi, share, info,
 * urlapi; each part may use what vorn.h and the earlier parts declare. */
#ifndef VORN_SHARE_H
#define VORN_SHARE_H

#endif /* VORN_SHARE_H */
