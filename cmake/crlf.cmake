# Copies a text file with Windows line ends (CR LF), whatever line ends it had:
#   cmake -DIN=source.txt -DOUT=target.txt -P cmake/crlf.cmake
file(READ "${IN}" text)
string(REPLACE "\r\n" "\n" text "${text}")
string(REPLACE "\n" "\r\n" text "${text}")
file(WRITE "${OUT}" "${text}")
