/* Clickhook: the browser is about to fetch a link. When browser catching is on ("Monitor
   IE"), the link has a hand-over scheme and its extension is watched ("File Type"), the link
   and its page go to the hand-over file and the program is asked, synchronously, to take it;
   the answer tells the browser whether to drop its own download. Strings are UTF-8. */
#ifndef KESTRIX_CLICKHOOK_H
#define KESTRIX_CLICKHOOK_H

#ifdef __cplusplus
extern "C" {
#endif

/* The filter alone: 1 when the link is caught (the hand-over file is then written, in the
   single-address layout with an empty comment), 0 when the browser goes on by itself. */
int kx_clickhook_filter(const char* target, const char* page);

/* The whole step before a navigation or download: the filter, then the program. When none runs
   it is started with "-u hooklink" and takes the file by itself; the link counts as taken once
   its socket answers within `start_wait_ms` (checked every 100 ms). A running program gets the
   address with the browser's cookie for it and its user agent (null: none) and answers.
   Returns 1 when the browser must cancel its own download, 0 otherwise. */
int kx_clickhook_before_download(const char* target, const char* page, const char* cookie,
                                 const char* user_agent, int start_wait_ms);

#ifdef __cplusplus
}
#endif

#endif
