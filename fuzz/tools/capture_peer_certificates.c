// Preloaded into a program that uses our libp2p host, writes each certificate a peer presents
// (as GnuTLS hands it to the host's verification) into $KORVANE_CAPTURE_DIR, one DER file per
// handshake. Used by fuzz/tools/capture-js-certificates to collect the js peers' certificates.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <gnutls/gnutls.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

const gnutls_datum_t* gnutls_certificate_get_peers(gnutls_session_t session, unsigned int* list_size) {
  typedef const gnutls_datum_t* (*get_peers_fn)(gnutls_session_t, unsigned int*);
  static get_peers_fn real;
  static unsigned count;
  if (!real) real = (get_peers_fn)dlsym(RTLD_NEXT, "gnutls_certificate_get_peers");
  const gnutls_datum_t* certs = real(session, list_size);
  const char* dir = getenv("KORVANE_CAPTURE_DIR");
  if (certs && *list_size > 0 && dir) {
    char path[4096];
    snprintf(path, sizeof path, "%s/peer-%ld-%u.der", dir, (long)getpid(), count++);
    FILE* f = fopen(path, "wb");
    if (f) {
      fwrite(certs[0].data, 1, certs[0].size, f);
      fclose(f);
    }
  }
  return certs;
}
