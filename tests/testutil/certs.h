// Two self-signed certificates for the trust-anchor tests.
#pragma once

#include <string>

namespace ravo::testutil {

// Made with
//   openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes
//     -keyout /dev/null -subj /CN=ravo-test-N -days 3650
inline const std::string kCertA =
    "-----BEGIN CERTIFICATE-----\n"
    "MIIBgTCCASegAwIBAgIUZjy2ccrej6RBuNdONfyMXT7ip/wwCgYIKoZIzj0EAwIw\n"
    "FjEUMBIGA1UEAwwLcmF2by10ZXN0LTEwHhcNMjYxMjE1MDUwNjU0WhcNMzYxMjEy\n"
    "MDUwNjU0WjAWMRQwEgYDVQQDDAtyYXZvLXRlc3QtMTBZMBMGByqGSM49AgEGCCqG\n"
    "SM49AwEHA0IABHqk8s2cFBPWOAZreoa+1l8HRZpH4CtaaY15PhHaJwYzng2XvUrf\n"
    "UKW3Um9QdAu+M22kTcFs6NfdQaREl6TALg+jUzBRMB0GA1UdDgQWBBTmMO6KyBmN\n"
    "MjQkaUs4CzwHTGajvTAfBgNVHSMEGDAWgBTmMO6KyBmNMjQkaUs4CzwHTGajvTAP\n"
    "BgNVHRMBAf8EBTADAQH/MAoGCCqGSM49BAMCA0gAMEUCIGNq7OsjOiLeBagubDLT\n"
    "UWuXFJQy/+Z98RCYuKb2I9j3AiEA1iFlIqnv080VSt95UKJhZ6Iu5f2iSfFhIddS\n"
    "GuW2+9s=\n"
    "-----END CERTIFICATE-----\n";
// A second certificate under its own subject name, so a test can hold two anchors at once and tell
// one from the other. The key went to /dev/null when it was made, so these tests can present or
// compare the certificate but can sign nothing with it. Every literal ends in \n because the
// compiler joins the pieces without a separator, and PEM needs its BEGIN and END lines to stand
// alone. Being inline, the string is one object however many test sources include the header.
inline const std::string kCertB =
    "-----BEGIN CERTIFICATE-----\n"
    "MIIBgTCCASegAwIBAgIUdke5ZEgS4WvHSMS34ugWD6fvhQ4wCgYIKoZIzj0EAwIw\n"
    "FjEUMBIGA1UEAwwLcmF2by10ZXN0LTIwHhcNMjYxMjE1MDUwNjU1WhcNMzYxMjEy\n"
    "MDUwNjU1WjAWMRQwEgYDVQQDDAtyYXZvLXRlc3QtMjBZMBMGByqGSM49AgEGCCqG\n"
    "SM49AwEHA0IABGgiRbyIA4ve9vTVuQ7VrPJzHruqcG9g+mTauRm3dnPEy32kfxqL\n"
    "nXBds8u374k4rM40/r5hvyLIEoEs60uJy7KjUzBRMB0GA1UdDgQWBBQA2IWZYnJw\n"
    "Cnn9MGrYXWQHuKgUGTAfBgNVHSMEGDAWgBQA2IWZYnJwCnn9MGrYXWQHuKgUGTAP\n"
    "BgNVHRMBAf8EBTADAQH/MAoGCCqGSM49BAMCA0gAMEUCIF/ZbnJCY3lSOPk2iQAM\n"
    "T3ao+aDFYyaufdnLG172+GivAiEA2FFF+f14HS05YCaMyWXB+41Elr4RPXqNSLzk\n"
    "HZeC7pc=\n"
    "-----END CERTIFICATE-----\n";

}  // namespace ravo::testutil
