// Decrypts a compact JWE with npm jose, a peer that shares no code with the library.
//
//   node jwe-decrypt.mjs PRIVATE_KEY_PEM ALG < token
//
// PRIVATE_KEY_PEM: a file holding an RSA private key in PEM (PKCS#8 or PKCS#1). ALG: the only
// key-management algorithm to accept ("RSA-OAEP-256" or "RSA1_5"); "enc" must be
// "A256CBC-HS512". Writes the plaintext bytes to standard output and exits 0; on any refusal
// writes the reason to standard error and exits 1.
import { createPrivateKey } from "node:crypto";
import { readFileSync } from "node:fs";
import { compactDecrypt } from "jose";

const [keyFile, alg] = process.argv.slice(2);
if (!keyFile || !alg) {
  process.stderr.write("usage: node jwe-decrypt.mjs PRIVATE_KEY_PEM ALG < token\n");
  process.exit(2);
}

try {
  const key = createPrivateKey(readFileSync(keyFile));
  const token = readFileSync(0, "utf8").trim();
  const { plaintext } = await compactDecrypt(token, key, {
    keyManagementAlgorithms: [alg],
    contentEncryptionAlgorithms: ["A256CBC-HS512"],
  });
  process.stdout.write(plaintext);
} catch (error) {
  process.stderr.write(`${error.code ?? error.name}: ${error.message}\n`);
  process.exit(1);
}
