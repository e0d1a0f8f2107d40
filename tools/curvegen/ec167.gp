\\ Finds an EC-167 test curve y^2 + x*y = x^3 + a*x^2 + b over GF(2)[x]/(x^167 + x^6 + 1)
\\ whose order is twice a 167-bit prime, and prints it with pari's scalar multiples:
\\   gp -q ec167.gp < /dev/null > ../../tests/data/ec167_curve.txt
\\ Field elements are 21-byte encodings in hex, scalars decimal; G ends with its compression bit.
setrand(167);
g = ffgen(Mod(1, 2) * (x^167 + x^6 + 1), 'g);
asint(e) = subst(lift(e.pol), 'g, 2);
hexof(n) = Strprintf("%042x", n);
pt(Q) = if(Q == [0], Str(hexof(0), " ", hexof(0)), Str(hexof(asint(Q[1])), " ", hexof(asint(Q[2]))));
a = 1;
found = 0;
{while(!found,
  b = random(g);
  E = ellinit([1, a, 0, 0, b]);
  n = ellcard(E);
  if(n % 2 == 0 && #binary(n / 2) == 167 && isprime(n / 2), found = 1));}
r = n / 2;
until(ellmul(E, P, r) != [0], P = random(E));
G = ellmul(E, P, 2);
print("a 01");
print("b ", hexof(asint(b)));
print("r ", r);
print("G ", pt(G), " 0", asint(G[2] / G[1]) % 2);
print("P ", pt(P));
ks = [1, 2, 3, r - 1, r, r + 1, 2 * r + 5];
for(i = 1, 6, ks = concat(ks, random(2^167)));
for(i = 1, #ks, print("kG ", ks[i], " ", pt(ellmul(E, G, ks[i]))));
for(i = 1, #ks, print("kP ", ks[i], " ", pt(ellmul(E, P, ks[i]))));
\\ Shared secrets as the library forms them: an odd k becomes k + r.
for(i = 1, 6, k = random(2^168); s = if(k % 2, k + r, k); Q = ellmul(E, P, s); print("sP ", k, " ", hexof(if(Q == [0], 0, asint(Q[1]))), " ", hexof(0)));
