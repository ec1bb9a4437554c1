#include "server/programme/controle.h"

#include "server/banque/verification.h"
#include "server/programme/sortie.h"

#include <cstdio>
#include <sysexits.h>

int controlerLivres(const Options &options)
{
    Livres livres;
    QString erreur;
    PanneBase panne = PanneBase::Injoignable;
    if (!verifierLivres(options.base, &livres, &erreur, &panne))
        return echouer(QStringLiteral("cannot check the database: %1").arg(erreur), codeSortie(panne));
    if (livres.equilibres()) {
        std::printf("the books balance: %lld accounts, %lld transfers, total %lld\n", livres.comptes,
                    livres.virements, livres.totalSoldes);
        return EX_OK;
    }
    for (const Ecart &ecart : qAsConst(livres.ecarts))
        std::printf("%s\n", qPrintable(decrireEcart(ecart)));
    std::fflush(stdout);
    return echouer(QStringLiteral("the books do not balance: %1 of %2 accounts disagree with the journal, "
                                  "the balances total %3 and the credits %4")
                       .arg(livres.ecarts.size())
                       .arg(livres.comptes)
                       .arg(livres.totalSoldes)
                       .arg(livres.totalCredits),
                   EX_DATAERR);
}
