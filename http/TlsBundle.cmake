# Makes the HTTPS endpoint's bundle: a fresh ECDSA P-256 leaf certificate for 127.0.0.1 and
# localhost (CA:FALSE) with its key, packed as PKCS#12 with the program's password and written
# as one line of Base64 into a C++ source file. The key never leaves the bundle.
# Run as: cmake -DOPENSSL=<openssl> -DPASSWORD=<password> -DOUTPUT=<file.cpp> -P TlsBundle.cmake
foreach(var OPENSSL PASSWORD OUTPUT)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "TlsBundle.cmake needs -D${var}=...")
  endif()
endforeach()

get_filename_component(outDir ${OUTPUT} DIRECTORY)
set(work ${outDir}/tls-bundle-work)
file(REMOVE_RECURSE ${work})
file(MAKE_DIRECTORY ${work})
file(WRITE ${work}/leaf.cnf "[req]
distinguished_name = dn
prompt = no
x509_extensions = leaf
[dn]
CN = localhost
O = IVYClientHost
[leaf]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = serverAuth
subjectAltName = IP:127.0.0.1, DNS:localhost
subjectKeyIdentifier = hash
")

function(run_openssl)
  execute_process(COMMAND ${OPENSSL} ${ARGN} WORKING_DIRECTORY ${work}
                  RESULT_VARIABLE result OUTPUT_QUIET ERROR_VARIABLE errors)
  if(NOT result EQUAL 0)
    file(REMOVE_RECURSE ${work})
    message(FATAL_ERROR "openssl ${ARGV0} failed: ${errors}")
  endif()
endfunction()

run_openssl(req -x509 -config leaf.cnf -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes
            -keyout leaf.key -out leaf.crt -days 3650 -sha256)
run_openssl(pkcs12 -export -inkey leaf.key -in leaf.crt -name IVYClientHost
            -passout pass:${PASSWORD} -out bundle.p12)
run_openssl(base64 -A -in bundle.p12 -out bundle.b64)

file(READ ${work}/bundle.b64 base64)
string(STRIP "${base64}" base64)
file(REMOVE_RECURSE ${work})
file(WRITE ${OUTPUT}.tmp "// Generated at build time; holds this build's own certificate and key.
extern const wchar_t g_embeddedCertBase64[];
const wchar_t g_embeddedCertBase64[] = L\"${base64}\";
")
file(RENAME ${OUTPUT}.tmp ${OUTPUT})
