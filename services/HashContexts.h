// The hash contexts that libraries 194 (SHA-1) and 197 (MD5) keep between calls.
#pragma once

struct HashContexts {
};
