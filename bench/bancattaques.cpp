/*
 * Creates the bench's accounts in a new bank database, and turns indexes into account numbers and
 * loopback source addresses.
 */
#include "bancattaques.h"

#include "server/banque/banque.h"

QString numeroCompte(int i)
{
    // Twelve uppercase hex digits, zero-padded: i = 2 gives 0000A77AC002.
    return QStringLiteral("%1").arg(0xA77AC000 + i, 12, 16, QLatin1Char('0')).toUpper();
}

Adresse adresse(int bloc, int i)
{
    // The host part runs 1-250, so i = 251 gives 127.bloc.1.2.
    return Adresse((127u << 24) | (unsigned(bloc) << 16) | (unsigned(i / 250) << 8) | unsigned(1 + i % 250));
}

void preparerComptes(const QString &base)
{
    Banque banque;
    if (!banque.ouvrir(base))
        throw EchecBanc(texte(banque.erreur()));
    qint64 solde = 0;
    for (int i = 0; i < Autres + nombreAutres; ++i) {
        // Each account must come back as newly created, so base must not already hold any of them.
        if (banque.identifier(numeroCompte(i), cle, &solde) != Banque::Issue::Cree)
            throw EchecBanc("cannot create the accounts: " + texte(banque.erreur()));
    }
}
