#!/bin/sh
# Makes the TLS tests' certificates in DIR with the openssl command: every key ECDSA P-256,
# every certificate fresh, nothing kept between runs.
#
#   ca.pem/ca.key            the test CA
#   other-ca.pem             a CA nobody trusts
#   server.pem/server.key    localhost and 127.0.0.1, serial 1001
#   server2.pem/server2.key  the same names, a new key, serial 1002
#   backend.pem/backend.key  backend.example only, serial 1003
#   expired.pem/expired.key  localhost, expired, serial 1004
#   chain.pem/chain.key      localhost, issued by an intermediate: leaf then intermediate
#   client.pem/client.key    a client certificate (mutual TLS)
#   encrypted.key            server.key under a passphrase
set -eu
dir=$1
cd "$dir"
exec >openssl.log 2>&1

key() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1.key"; }

# sign NAME ISSUER SERIAL DAYS EXTENSIONS
sign() {
    printf '%b' "$5" >"$1.ext"
    openssl req -new -key "$1.key" -subj "/CN=$1" -out "$1.csr"
    openssl x509 -req -in "$1.csr" -CA "$2.pem" -CAkey "$2.key" -set_serial "$3" -days "$4" \
        -extfile "$1.ext" -out "$1.pem"
}

for ca in ca other-ca; do
    key "$ca"
    openssl req -x509 -new -key "$ca.key" -subj "/CN=Kavrilon test $ca" -days 30 -out "$ca.pem"
done
server='subjectAltName=DNS:localhost,IP:127.0.0.1\nextendedKeyUsage=serverAuth\n'
for name in server server2 backend expired chain intermediate client; do key "$name"; done
sign server ca 0x1001 30 "$server"
sign server2 ca 0x1002 30 "$server"
sign backend ca 0x1003 30 'subjectAltName=DNS:backend.example\nextendedKeyUsage=serverAuth\n'
sign expired ca 0x1004 -1 "$server"
sign intermediate ca 0x1005 30 'basicConstraints=critical,CA:true\nkeyUsage=critical,keyCertSign,cRLSign\n'
sign chain intermediate 0x1006 30 "$server"
cat intermediate.pem >>chain.pem
sign client ca 0x1007 30 'extendedKeyUsage=clientAuth\n'
openssl pkey -in server.key -aes128 -passout pass:secret -out encrypted.key
echo done
