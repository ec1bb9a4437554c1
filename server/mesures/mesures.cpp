#include "server/mesures/mesures.h"

#include "server/mesures/processus.h"

#include <array>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <map>
#include <mutex>
#include <string>

namespace {

// Prometheus' default buckets: from a key derivation's tens of milliseconds
// to a database that makes a request wait for seconds.
constexpr std::array<double, 11> limitesSecondes{0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};

struct Histogramme
{
    std::array<quint64, limitesSecondes.size()> seaux{};
    quint64 nombre = 0;
    double somme = 0;

    void observer(double secondes)
    {
        for (std::size_t i = 0; i < limitesSecondes.size(); ++i) {
            if (secondes <= limitesSecondes[i])
                ++seaux[i];
        }
        ++nombre;
        somme += secondes;
    }
};

// The reasons that end a request of each kind, as the journal names them.
constexpr const char *motifsIdentification[] = {"wrong-key", "busy", "account-creations", "malformed-credentials"};
constexpr const char *motifsVirement[] = {"insufficient-balance", "recipient-ceiling", "unknown-recipient",
                                          "offline-recipient", "malformed-transfer", "foreign-transfer",
                                          "not-authenticated"};

// Every reason the server logs a refusal for (see the log's table in the README).
constexpr const char *motifsRefus[] = {
    "wrong-key", "busy", "account-creations", "malformed-credentials", "malformed-request", "malformed-transfer",
    "not-authenticated", "foreign-transfer", "insufficient-balance", "recipient-ceiling", "unknown-recipient",
    "offline-recipient", "address-connections", "account-connections", "idle-timeout", "unfinished-frame",
    "oversized-frame", "not-reading", "proxy-header", "database-unreachable", "transfer-failed",
    "transfer-uncertain"};

template <std::size_t N>
std::map<std::string, quint64> aZero(std::initializer_list<const char *> autres, const char *const (&motifs)[N])
{
    std::map<std::string, quint64> valeurs;
    for (const char *issue : autres)
        valeurs[issue] = 0;
    for (const char *motif : motifs)
        valeurs[motif] = 0;
    return valeurs;
}

template <std::size_t N>
bool parmi(const char *motif, const char *const (&motifs)[N])
{
    for (const char *connu : motifs) {
        if (std::strcmp(motif, connu) == 0)
            return true;
    }
    return false;
}

template <std::size_t N>
std::map<std::string, Histogramme> parIssue(const char *const (&issues)[N])
{
    std::map<std::string, Histogramme> histogrammes;
    for (const char *issue : issues)
        histogrammes[issue];
    return histogrammes;
}

// Requests are counted from the loop, a few times each: one lock is
// cheaper than it looks beside a request's system calls (bench/RESULTS.md).
struct Registre
{
    std::mutex verrou;
    // Every outcome and reason is there from the start, at 0: a rate, or an
    // alert on one, needs a first sample before the first event.
    std::map<std::string, quint64> identifications = aZero({"accepted", "new", "failed"}, motifsIdentification);
    std::map<std::string, quint64> virements = aZero({"done", "failed", "uncertain"}, motifsVirement);
    std::map<std::string, quint64> refus = aZero({}, motifsRefus);
    std::map<std::string, quint64> refusSurveillance{{"timeout", 0}, {"address-full", 0}, {"full", 0}};
    std::map<std::string, Histogramme> dureesIdentification = parIssue(issuesReponseIdentification);
    Histogramme dureesVirement;
    qint64 connexions = 0;
    quint64 evincees = 0;
    qint64 verifications = 0;
    qint64 appelsBase = 0;
    bool baseEnService = true;
    bool enSante = true;
    std::string version;
    quint64 reconnexions = 0;
    quint64 avisEnvoyes = 0;
    quint64 lots = 0;
    quint64 avisRejoues = 0;
    quint64 avisBase = 0;
};

Registre &registre()
{
    static Registre unique;
    return unique;
}

// Label values are the server's own words; escaped all the same, as the format asks.
std::string echapper(const std::string &valeur)
{
    std::string sortie;
    for (const char c : valeur) {
        if (c == '\\' || c == '"')
            sortie += '\\';
        if (c == '\n') {
            sortie += "\\n";
            continue;
        }
        sortie += c;
    }
    return sortie;
}

void entete(std::string &texte, const char *nom, const char *type, const char *aide)
{
    texte += std::string("# HELP ") + nom + ' ' + aide + "\n# TYPE " + nom + ' ' + type + '\n';
}

void famille(std::string &texte, const char *nom, const char *etiquette, const std::map<std::string, quint64> &valeurs,
             const char *aide)
{
    entete(texte, nom, "counter", aide);
    for (const auto &[cle, valeur] : valeurs)
        texte += std::string(nom) + '{' + etiquette + "=\"" + echapper(cle) + "\"} " + std::to_string(valeur) + '\n';
}

void simple(std::string &texte, const char *nom, const char *type, long long valeur, const char *aide)
{
    entete(texte, nom, type, aide);
    texte += std::string(nom) + ' ' + std::to_string(valeur) + '\n';
}

std::string nombreReel(double valeur)
{
    char tampon[32];
    std::snprintf(tampon, sizeof tampon, "%.9g", valeur);
    return tampon;
}

// etiquette: the histogram's own labels, "" or `outcome="new"` for instance.
void echantillonsHistogramme(std::string &texte, const std::string &base, const std::string &etiquette,
                             const Histogramme &h)
{
    const std::string avant = etiquette.empty() ? std::string() : etiquette + ',';
    const std::string seules = etiquette.empty() ? std::string() : '{' + etiquette + '}';
    for (std::size_t i = 0; i < limitesSecondes.size(); ++i)
        texte += base + "_bucket{" + avant + "le=\"" + nombreReel(limitesSecondes[i]) + "\"} "
                 + std::to_string(h.seaux[i]) + '\n';
    texte += base + "_bucket{" + avant + "le=\"+Inf\"} " + std::to_string(h.nombre) + '\n';
    texte += base + "_sum" + seules + ' ' + nombreReel(h.somme) + '\n';
    texte += base + "_count" + seules + ' ' + std::to_string(h.nombre) + '\n';
}

void histogramme(std::string &texte, const char *nom, const Histogramme &h, const char *aide)
{
    entete(texte, nom, "histogram", aide);
    echantillonsHistogramme(texte, nom, std::string(), h);
}

void histogrammes(std::string &texte, const char *nom, const char *etiquette,
                  const std::map<std::string, Histogramme> &parValeur, const char *aide)
{
    entete(texte, nom, "histogram", aide);
    for (const auto &[valeur, h] : parValeur)
        echantillonsHistogramme(texte, nom, std::string(etiquette) + "=\"" + echapper(valeur) + '"', h);
}

} // namespace

void compterRefus(const char *motif)
{
    Registre &r = registre();
    const std::lock_guard<std::mutex> garde(r.verrou);
    ++r.refus[motif];
    if (parmi(motif, motifsIdentification))
        ++r.identifications[motif];
    else if (parmi(motif, motifsVirement))
        ++r.virements[motif];
}

void compterRefusSurveillance(const char *motif)
{
    Registre &r = registre();
    const std::lock_guard<std::mutex> garde(r.verrou);
    ++r.refusSurveillance[motif];
}

void compterEvenement(const char *evenement)
{
    Registre &r = registre();
    const std::lock_guard<std::mutex> garde(r.verrou);
    if (std::strcmp(evenement, "transfer") == 0)
        ++r.virements["done"];
    else if (std::strcmp(evenement, "authenticated") == 0)
        ++r.identifications["accepted"];
    else if (std::strcmp(evenement, "created") == 0)
        ++r.identifications["new"];
}

void compterIdentificationEchouee()
{
    Registre &r = registre();
    const std::lock_guard<std::mutex> garde(r.verrou);
    ++r.identifications["failed"];
}

void compterVirementEchoue(const char *issue)
{
    Registre &r = registre();
    const std::lock_guard<std::mutex> garde(r.verrou);
    ++r.virements[issue];
}

void observerIdentification(double secondes, const char *issue)
{
    Registre &r = registre();
    const std::lock_guard<std::mutex> garde(r.verrou);
    r.dureesIdentification[issue].observer(secondes);
}

void observerVirement(double secondes)
{
    Registre &r = registre();
    const std::lock_guard<std::mutex> garde(r.verrou);
    r.dureesVirement.observer(secondes);
}

void varierConnexions(int pas)
{
    Registre &r = registre();
    const std::lock_guard<std::mutex> garde(r.verrou);
    r.connexions += pas;
}

void compterEvincees(int nombre)
{
    if (nombre <= 0)
        return;
    Registre &r = registre();
    const std::lock_guard<std::mutex> garde(r.verrou);
    r.evincees += quint64(nombre);
}

void varierVerifications(int pas)
{
    Registre &r = registre();
    const std::lock_guard<std::mutex> garde(r.verrou);
    r.verifications += pas;
}

void varierAppelsBase(int pas)
{
    Registre &r = registre();
    const std::lock_guard<std::mutex> garde(r.verrou);
    r.appelsBase += pas;
}

void noterBase(bool enService)
{
    Registre &r = registre();
    const std::lock_guard<std::mutex> garde(r.verrou);
    r.baseEnService = enService;
}

void noterSante(bool peutServir)
{
    Registre &r = registre();
    const std::lock_guard<std::mutex> garde(r.verrou);
    r.enSante = peutServir;
}

void noterVersion(const char *version)
{
    Registre &r = registre();
    const std::lock_guard<std::mutex> garde(r.verrou);
    r.version = version;
}

void compterReconnexionBase()
{
    Registre &r = registre();
    const std::lock_guard<std::mutex> garde(r.verrou);
    ++r.reconnexions;
}

void compterLot()
{
    Registre &r = registre();
    const std::lock_guard<std::mutex> garde(r.verrou);
    ++r.lots;
}

void compterAvisEnvoyes(int nombre)
{
    Registre &r = registre();
    const std::lock_guard<std::mutex> garde(r.verrou);
    r.avisEnvoyes += quint64(nombre);
}

void compterAvisRejoues(int nombre)
{
    Registre &r = registre();
    const std::lock_guard<std::mutex> garde(r.verrou);
    r.avisRejoues += quint64(nombre);
}

void compterAvisBase()
{
    Registre &r = registre();
    const std::lock_guard<std::mutex> garde(r.verrou);
    ++r.avisBase;
}

QByteArray texteMesures()
{
    Registre &r = registre();
    std::string texte;
    // Read from /proc before the lock: the requests' counting need not wait for it.
    ecrireMesuresProcessus(texte);
    const std::lock_guard<std::mutex> garde(r.verrou);
    entete(texte, "qovi_build_info", "gauge", "Always 1; its label says which qovi-server runs.");
    texte += "qovi_build_info{version=\"" + echapper(r.version) + "\"} 1\n";
    famille(texte, "qovi_logins_total", "outcome", r.identifications,
            "Logins answered, by outcome: accepted, new (account created), failed (database), or the refusal's "
            "reason.");
    famille(texte, "qovi_transfers_total", "outcome", r.virements,
            "Transfers answered, by outcome: done, failed or uncertain (database), or the refusal's reason.");
    famille(texte, "qovi_refusals_total", "reason", r.refus, "Requests and connections refused, by the reason logged.");
    famille(texte, "qovi_monitor_refusals_total", "reason", r.refusSurveillance,
            "Connections to this endpoint closed before their request came, not logged: timeout (answered 408), "
            "address-full or full (their place given to a newcomer).");
    histogrammes(texte, "qovi_login_duration_seconds", "outcome", r.dureesIdentification,
                 "Time from a login read to its answer sent, by outcome: accepted, new, wrong-key (its answer is "
                 "slowed down on purpose), refused.");
    histogramme(texte, "qovi_transfer_duration_seconds", r.dureesVirement,
                "Time from a transfer read to its answer sent.");
    simple(texte, "qovi_connections_open", "gauge", r.connexions, "Client connections open.");
    simple(texte, "qovi_connections_evicted_total", "counter", (long long)r.evincees,
           "Connections not logged in, closed to make room for new ones when descriptors ran short.");
    simple(texte, "qovi_key_checks_pending", "gauge", r.verifications,
           "Key checks and derivations queued or running.");
    simple(texte, "qovi_database_calls_pending", "gauge", r.appelsBase,
           "Calls handed to the database's thread and not yet answered: it grows while the database hangs.");
    simple(texte, "qovi_database_up", "gauge", r.baseEnService ? 1 : 0,
           "1 while the database works, 0 while it is lost or failing.");
    simple(texte, "qovi_healthy", "gauge", r.enSante ? 1 : 0,
           "1 while the server can serve (GET /health answers 200), 0 while it cannot.");
    simple(texte, "qovi_database_reconnections_total", "counter", (long long)r.reconnexions,
           "Database connections opened again after a loss.");
    simple(texte, "qovi_transfer_lots_total", "counter", (long long)r.lots,
           "Lots of transfers committed in one transaction each (transfers per lot: their rates' ratio).");
    simple(texte, "qovi_notices_sent_total", "counter", (long long)r.avisEnvoyes,
           "Money-received notices (r:) handed to connected clients.");
    simple(texte, "qovi_notices_replayed_total", "counter", (long long)r.avisRejoues,
           "Notices sent late, read again from the database after its notifications were lost.");
    simple(texte, "qovi_database_notifications_total", "counter", (long long)r.avisBase,
           "Notifications of money committed heard from the database, this server's own included.");
    return QByteArray(texte.data(), int(texte.size()));
}
