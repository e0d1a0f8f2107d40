\\ Body of the EC-161 search; ec161.sh puts `modulus` (the minimal polynomial of the tower
\\ element g) and `w3hex` (w3 in g's basis) in front. Field elements are printed as integers
\\ in g's basis (bit i = coefficient of g^i), scalars in decimal.
if(!polisirreducible(modulus), error("the tower generator's polynomial is reducible"));
setrand(161);
g = ffgen(modulus, 'g);
fromhex(s) = eval(Str("0x", s));
fromint(n) = if(n == 0, 0 * g, subst(Pol(binary(n)), 'x, g));
asint(e) = subst(lift(e.pol), 'g, 2);
hexof(n) = Strprintf("%042x", n);
pt(Q) = if(Q == [0], Str(hexof(0), " ", hexof(0)), Str(hexof(asint(Q[1])), " ", hexof(asint(Q[2]))));
A = fromint(fromhex(w3hex));
found = 0;
{while(!found,
  b = random(g);
  E = ellinit([1, A, 0, 0, b]);
  n = ellcard(E);
  forstep(c = 130, 254, 4,
    if(!found && n % c == 0 && #binary(n / c) == 161 && isprime(n / c), found = c)));}
c = found;
r = n / c;
until(G != [0], G = ellmul(E, random(E), c));
until(ellmul(E, P, r) != [0], P = random(E));
print("a 01");
print("b ", hexof(asint(b)));
print("r ", r);
print("c ", c);
print("n ", n);
print("G ", pt(G));
print("P ", pt(P));
ks = [1, 2, 3, r - 1, r, r + 1, c * r + 5];
for(i = 1, 6, ks = concat(ks, random(2^168)));
for(i = 1, #ks, print("kG ", ks[i], " ", pt(ellmul(E, G, ks[i]))));
for(i = 1, #ks, print("kP ", ks[i], " ", pt(ellmul(E, P, ks[i]))));
\\ Shared secrets as the library forms them: s = k + r*(((k mod c)*adjust) mod c).
d = 1;
while((d * (r % c)) % c != 1, d += 2);
adjust = c - d;
for(i = 1, 6, k = random(2^168); s = k + r * (((k % c) * adjust) % c); Q = ellmul(E, P, s); print("sP ", k, " ", hexof(if(Q == [0], 0, asint(Q[1]))), " ", hexof(0)));
