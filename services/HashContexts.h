// The hash contexts that libraries 194 (SHA-1) and 197 (MD5) keep between calls, so
// that a program can hash incrementally. Made ready with the services.
#pragma once

#include "crypto/Md5.h"
#include "crypto/Sha1.h"

namespace tessaline {

struct HashContexts {
    Sha1Context sha1;
    Md5Context md5;

    HashContexts()
    {
        sha1Init(sha1);
        md5Init(md5);
    }
};

}  // namespace tessaline
