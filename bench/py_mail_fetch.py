#!/usr/bin/python3
"""The Python peer of the mail suite: fetches what vorn fetches with the
standard library's clients and throws the bytes away, printing their count.

  py_mail_fetch.py imap PORT USER PASSWORD FIRST LAST   UID FETCH of each UID
  py_mail_fetch.py pop3 PORT USER PASSWORD NUMBER       RETR of one message
"""
import imaplib
import poplib
import sys


def main():
    kind, port, user, password = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
    total = 0
    if kind == "imap":
        client = imaplib.IMAP4("127.0.0.1", port)
        client.login(user, password)
        client.select("INBOX", readonly=True)
        for uid in range(int(sys.argv[5]), int(sys.argv[6]) + 1):
            _, data = client.uid("FETCH", str(uid), "(BODY.PEEK[])")
            total += len(data[0][1])
        client.logout()
    else:
        client = poplib.POP3("127.0.0.1", port)
        client.user(user)
        client.pass_(password)
        _, lines, _ = client.retr(int(sys.argv[5]))
        total = sum(len(line) + 2 for line in lines)
        client.quit()
    print(total)


if __name__ == "__main__":
    main()
