/* Urlbridge: what the browser's two context-menu entries call. Each call writes the
   addresses to the hand-over file and starts the program with an internal command line
   ("-u addurl" or "-u addlist"), which either becomes the running program or passes the word
   to the one that runs. Nothing is kept between calls; the program is never talked to
   directly. Strings are UTF-8. */
#ifndef KESTRIX_URLBRIDGE_H
#define KESTRIX_URLBRIDGE_H

#ifdef __cplusplus
extern "C" {
#endif

/* Results, as the automation methods reported them. */
#define KX_URLBRIDGE_OK 0
#define KX_URLBRIDGE_FALSE 1 /* the hand-over file could not be written; nothing started */

/* One link: its address, its text (the comment) and the page's address (the referrer). Null
   counts as empty. Line breaks are removed from every value. */
int kx_urlbridge_add_url(const char* url, const char* info, const char* doc_url);

/* All links of a page in the address-list layout: the page address, then an address and its
   text for each link. `items` null stands for an argument that is not a list: the file is left
   as it is, and the program is started all the same. */
int kx_urlbridge_add_url_list(const char* const* items, long count);

#ifdef __cplusplus
}
#endif

#endif
