/*
 * Checks the form class Ui::FenClient against a table of its objects, giving for each its name,
 * class, parent, place in a layout or tab, fixed geometry and starting text. It also checks
 * creation order, window settings, widget properties, keyboard limits on the number fields and how
 * the real window's buttons reach its slots. init builds the form on a bare QWidget inside a fresh
 * temporary working directory, and cleanup undoes this in reverse order. parentDe, placeDe and
 * texteDe turn a live object into the same strings the table holds, so each row is compared field
 * by field.
 */
#include "client/window/fenclient.h" // brings the form class, Ui::FenClient
#include "outils.h"

#include <QtTest>

namespace {

// One expected row of the table; every field is compared by objets, and ordreDeCreation uses the
// name and place.
struct Objet
{
    const char *nom;
    const char *classe;
    const char *parent; // the tab pages' parent is the tab widget they belong to
    const char *place;  // "<layout> <index>" or "<layout> <row>,<column>", "page <n>", "layout of <widget>"
    QRect geometrie;    // only for the widgets placed at fixed positions
    const char *texte;  // nullptr: no text of its own
};

// Every object of the form, in the order of its creation.
const Objet objetsDuFormulaire[] = {
    {"verticalLayout_2", "QVBoxLayout", "FenClient", "layout of FenClient", {}, nullptr},
    {"horizontalLayout", "QHBoxLayout", "verticalLayout_2", "verticalLayout_2 0", {}, nullptr},
    {"label_6", "QLabel", "FenClient", "horizontalLayout 0", {}, "Account number"},
    {"compte", "QLabel", "FenClient", "horizontalLayout 1", {}, "xxxxxxxxxxxx"},
    {"label_9", "QLabel", "FenClient", "horizontalLayout 2", {}, "Current balance"},
    {"verticalLayout", "QVBoxLayout", "horizontalLayout", "horizontalLayout 3", {}, nullptr},
    {"solde", "QLabel", "FenClient", "verticalLayout 0", {}, "- - - - - -"},
    {"listeMessages", "QTextEdit", "FenClient", "verticalLayout_2 1", {}, ""},
    {"horizontalLayout_2", "QHBoxLayout", "verticalLayout_2", "verticalLayout_2 2", {}, nullptr},
    {"tabWidget", "QTabWidget", "FenClient", "horizontalLayout_2 0", {}, nullptr},
    {"tab", "QWidget", "tabWidget", "page 0", {}, nullptr},
    {"gridLayoutWidget_3", "QWidget", "tab", "", {100, 20, 241, 141}, nullptr},
    {"gridLayout_3", "QGridLayout", "gridLayoutWidget_3", "layout of gridLayoutWidget_3", {}, nullptr},
    {"label", "QLabel", "gridLayoutWidget_3", "gridLayout_3 0,0", {}, "Server ip :"},
    {"serveurIP", "QLineEdit", "gridLayoutWidget_3", "gridLayout_3 0,1", {}, "127.0.0.1"},
    {"serveurPort", "QSpinBox", "gridLayoutWidget_3", "gridLayout_3 1,1", {}, "50885"},
    {"label_2", "QLabel", "gridLayoutWidget_3", "gridLayout_3 1,0", {}, "Server port :"},
    {"boutonConnexion", "QPushButton", "gridLayoutWidget_3", "gridLayout_3 2,1", {}, "Connection"},
    {"tab_2", "QWidget", "tabWidget", "page 1", {}, nullptr},
    {"gridLayoutWidget", "QWidget", "tab_2", "", {20, 9, 421, 161}, nullptr},
    {"gridLayout", "QGridLayout", "gridLayoutWidget", "layout of gridLayoutWidget", {}, nullptr},
    {"destinataire", "QLineEdit", "gridLayoutWidget", "gridLayout 0,1", {}, ""},
    {"label_8", "QLabel", "gridLayoutWidget", "gridLayout 0,0", {}, "Recipient account number"},
    {"label_7", "QLabel", "gridLayoutWidget", "gridLayout 1,0", {}, "Amount"},
    {"boutonEnvoiArgent", "QPushButton", "gridLayoutWidget", "gridLayout 2,1", {}, "Transfer >>"},
    {"montant", "QSpinBox", "gridLayoutWidget", "gridLayout 1,1", {}, "0"},
    {"tab_4", "QWidget", "tabWidget", "page 2", {}, nullptr},
    {"historique", "QTextEdit", "tab_4", "", {50, 20, 501, 121}, ""},
    {"tab_3", "QWidget", "tabWidget", "page 3", {}, nullptr},
    {"label_3", "QLabel", "tab_3", "", {160, 40, 281, 81}, "Version 1.01   2017"},
};

// The parent as the form describes it: a tab page belongs to its tab widget.
QString parentDe(const QObject *objet)
{
    // A tab page's real parent is the tab widget's internal stacked widget, named
    // "qt_tabwidget_stackedwidget"; stepping past it reports the tab widget, as the table does. A
    // layout reports its enclosing layout, or the widget it is installed on.
    const QObject *parent = objet->parent();
    if (parent && parent->objectName() == QLatin1String("qt_tabwidget_stackedwidget"))
        parent = parent->parent();
    return parent ? parent->objectName() : QString();
}

// Builds the same strings the table uses for place. Tab pages are checked first, then layouts
// installed on a widget, then membership in any layout. Widgets placed at fixed positions are in
// no layout and get an empty string, matching the table's "".
QString placeDe(QObject *objet, QWidget *fenetre)
{
    auto *onglets = fenetre->findChild<QTabWidget *>(QStringLiteral("tabWidget"));
    auto *widget = qobject_cast<QWidget *>(objet);
    if (widget && onglets->indexOf(widget) >= 0)
        return QStringLiteral("page %1").arg(onglets->indexOf(widget));
    auto *disposition = qobject_cast<QLayout *>(objet);
    // A layout installed on a widget has that widget both as parent and as parentWidget, and is
    // what layout() returns. A nested layout's parent is its enclosing layout, so it falls through
    // to the search below.
    if (disposition && disposition->parent() == disposition->parentWidget()
        && disposition->parentWidget()->layout() == disposition)
        return QStringLiteral("layout of ") + disposition->parentWidget()->objectName();

    const auto dispositions = fenetre->findChildren<QLayout *>();
    // The first layout that holds the object gives its place; a widget or layout sits in one
    // layout at a time.
    for (QLayout *contenant : dispositions) {
        const int indice = widget ? contenant->indexOf(widget) : contenant->indexOf(disposition);
        if (indice < 0)
            continue;
        if (auto *grille = qobject_cast<QGridLayout *>(contenant)) {
            int ligne, colonne, lignes, colonnes;
            // Example: serveurIP at row 0, column 1 of gridLayout_3 gives "gridLayout_3 0,1". An
            // item that spans cells gets a string no row holds, so that case fails the test.
            grille->getItemPosition(indice, &ligne, &colonne, &lignes, &colonnes);
            if (lignes != 1 || colonnes != 1)
                return QStringLiteral("spans several cells");
            return QStringLiteral("%1 %2,%3").arg(contenant->objectName()).arg(ligne).arg(colonne);
        }
        // Box layouts report their item index; solde, the only item of verticalLayout, gives
        // "verticalLayout 0".
        return QStringLiteral("%1 %2").arg(contenant->objectName()).arg(indice);
    }
    return QString();
}

QString texteDe(const QObject *objet)
{
    // QTextEdit has no "text" property, so its plain text is read instead. Layouts and the tab
    // widget yield an empty string here, but their rows carry nullptr and are never compared.
    if (auto *vue = qobject_cast<const QTextEdit *>(objet))
        return vue->toPlainText();
    if (auto *boite = qobject_cast<const QSpinBox *>(objet))
        return QString::number(boite->value()); // the edit shows it only once visible
    return objet->property("text").toString();
}

} // namespace

class TstFormulaire : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void objets_data();
    void objets();
    void ordreDeCreation();
    void fenetre_data();
    void fenetre();
    void proprietes();
    void saisieDesNombres_data();
    void saisieDesNombres();
    void destinataireDouzeCaracteres();
    void seulHistoriqueAccepteLaSaisie();
    void boutonsReliesAuxSlots();

private:
    // Restored in cleanup before the temporary directory is removed.
    QString dossierInitial;
    QScopedPointer<QTemporaryDir> dossier;
    // Owns every widget and layout of the form; the raw pointers in forme are valid only between
    // init and cleanup.
    QScopedPointer<QWidget> fenetreNue;
    Ui::FenClient forme;
};

// Every test gets a fresh form, and a fresh working directory for the real
// window's key file.
void TstFormulaire::init()
{
    dossierInitial = QDir::currentPath();
    dossier.reset(new QTemporaryDir);
    QVERIFY(dossier->isValid());
    // The real FenClient writes its key file into the current directory, so that file lands in the
    // temporary directory.
    QVERIFY(QDir::setCurrent(dossier->path()));
    fenetreNue.reset(new QWidget);
    forme.setupUi(fenetreNue.data());
}

void TstFormulaire::cleanup()
{
    // The form goes first, then the old directory is restored, so the temporary one is no longer
    // current when it is deleted.
    fenetreNue.reset();
    QDir::setCurrent(dossierInitial);
    dossier.reset();
}

void TstFormulaire::objets_data()
{
    QTest::addColumn<int>("indice");
    // One data row per table entry, named after the object, so a failure names the object at
    // fault.
    for (int i = 0; i < int(std::size(objetsDuFormulaire)); ++i)
        QTest::newRow(objetsDuFormulaire[i].nom) << i;
}

void TstFormulaire::objets()
{
    QFETCH(int, indice);
    const Objet &attendu = objetsDuFormulaire[indice];
    // Checks that each Ui member points at the very object found by that name.
    const QHash<QString, QObject *> membres = {
        {"verticalLayout_2", forme.verticalLayout_2}, {"horizontalLayout", forme.horizontalLayout},
        {"label_6", forme.label_6}, {"compte", forme.compte}, {"label_9", forme.label_9},
        {"verticalLayout", forme.verticalLayout}, {"solde", forme.solde}, {"listeMessages", forme.listeMessages},
        {"horizontalLayout_2", forme.horizontalLayout_2}, {"tabWidget", forme.tabWidget}, {"tab", forme.tab},
        {"gridLayoutWidget_3", forme.gridLayoutWidget_3}, {"gridLayout_3", forme.gridLayout_3},
        {"label", forme.label}, {"serveurIP", forme.serveurIP}, {"serveurPort", forme.serveurPort},
        {"label_2", forme.label_2}, {"boutonConnexion", forme.boutonConnexion}, {"tab_2", forme.tab_2},
        {"gridLayoutWidget", forme.gridLayoutWidget}, {"gridLayout", forme.gridLayout},
        {"destinataire", forme.destinataire}, {"label_8", forme.label_8}, {"label_7", forme.label_7},
        {"boutonEnvoiArgent", forme.boutonEnvoiArgent}, {"montant", forme.montant}, {"tab_4", forme.tab_4},
        {"historique", forme.historique}, {"tab_3", forme.tab_3}, {"label_3", forme.label_3},
    };

    // findChildren searches recursively, so a duplicated name would give a size other than 1.
    const QList<QObject *> trouves = fenetreNue->findChildren<QObject *>(QLatin1String(attendu.nom));
    QCOMPARE(trouves.size(), 1);
    QObject *objet = trouves.first();
    QCOMPARE(membres.value(QLatin1String(attendu.nom)), objet);
    // Exact class name: a subclass of the expected class fails.
    QCOMPARE(objet->metaObject()->className(), attendu.classe);
    QCOMPARE(parentDe(objet), QLatin1String(attendu.parent));
    QCOMPARE(placeDe(objet, fenetreNue.data()), QLatin1String(attendu.place));
    // A default-constructed QRect is invalid, so rows with {} skip the geometry check.
    if (attendu.geometrie.isValid())
        QCOMPARE(qobject_cast<QWidget *>(objet)->geometry(), attendu.geometrie);
    // nullptr means no text check, while "" demands an empty text.
    if (attendu.texte)
        QCOMPARE(texteDe(objet), QString::fromUtf8(attendu.texte));
}

// Children keep the order in which they were created. The tab pages are left
// out: the tab widget raises its current page, which reorders them.
void TstFormulaire::ordreDeCreation()
{
    // Groups the table's names by their live parent, in table order. Under gridLayoutWidget_3 this
    // gives gridLayout_3, label, serveurIP, serveurPort, label_2, boutonConnexion, so serveurPort
    // must come before label_2 even though label_2 lies in row 1, column 0.
    QHash<QObject *, QStringList> parParent;
    QSet<QString> noms;
    for (const Objet &attendu : objetsDuFormulaire) {
        if (QByteArray(attendu.place).startsWith("page"))
            continue;
        QObject *objet = fenetreNue->findChild<QObject *>(QLatin1String(attendu.nom));
        QVERIFY2(objet, attendu.nom);
        parParent[objet->parent()].append(QLatin1String(attendu.nom));
        noms.insert(QLatin1String(attendu.nom));
    }
    for (auto it = parParent.cbegin(); it != parParent.cend(); ++it) {
        QStringList ordre;
        // Children not named in the table, such as a widget's internal parts, are filtered out
        // before comparing.
        for (const QObject *enfant : it.key()->children())
            if (noms.contains(enfant->objectName()))
                ordre.append(enfant->objectName());
        QCOMPARE(ordre, it.value());
    }
}

void TstFormulaire::fenetre_data()
{
    QTest::addColumn<bool>("vraieFenetre");
    QTest::newRow("form alone") << false;
    QTest::newRow("FenClient") << true;
}

void TstFormulaire::fenetre()
{
    QFETCH(bool, vraieFenetre);
    // Only the FenClient row creates a window; the null pointer makes the other row delete
    // nothing.
    QScopedPointer<FenClient> vraie(vraieFenetre ? new FenClient : nullptr);
    QWidget *fenetre = vraieFenetre ? vraie.data() : fenetreNue.data();

    QCOMPARE(fenetre->objectName(), QStringLiteral("FenClient"));
    QCOMPARE(fenetre->size(), QSize(628, 480));
    QCOMPARE(fenetre->windowTitle(), QStringLiteral("QoVi$"));
    // The window is not fixed in size: default minimum and maximum.
    QCOMPARE(fenetre->minimumSize(), QSize(0, 0));
    QCOMPARE(fenetre->maximumSize(), QSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX));
    auto *onglets = fenetre->findChild<QTabWidget *>(QStringLiteral("tabWidget"));
    QVERIFY(onglets);
    QStringList titres;
    for (int i = 0; i < onglets->count(); ++i)
        titres.append(onglets->tabText(i));
    QCOMPARE(titres, (QStringList{"Connection", "Transfer", "History of the last session", "About"}));
    QCOMPARE(onglets->currentIndex(), 0);
}

void TstFormulaire::proprietes()
{
    // 16777215 is QWIDGETSIZE_MAX, so only the width is capped.
    QCOMPARE(forme.serveurIP->maximumSize(), QSize(150, 16777215));
    QCOMPARE(forme.serveurPort->minimumSize(), QSize(60, 0));
    QCOMPARE(forme.serveurPort->minimum(), 1);
    QCOMPARE(forme.serveurPort->maximum(), 65535);
    QCOMPARE(forme.serveurPort->value(), 50885);
    QCOMPARE(forme.montant->minimum(), 0);
    QCOMPARE(forme.montant->maximum(), 999999999);
    QCOMPARE(forme.montant->value(), 0);
    QCOMPARE(forme.montant->singleStep(), 1);
    QCOMPARE(forme.destinataire->maxLength(), 12);
    QVERIFY(forme.listeMessages->isReadOnly());
    QVERIFY(!forme.historique->isReadOnly());

    QCOMPARE(forme.solde->font().pointSize(), 11);
    // Weight is checked as well as bold, since a non-bold font may still have a weight other than
    // normal.
    QCOMPARE(forme.solde->font().bold(), false);
    QCOMPARE(forme.solde->font().weight(), int(QFont::Normal));
    QCOMPARE(forme.solde->alignment(), Qt::Alignment(Qt::AlignCenter));
    QCOMPARE(forme.label_3->font().family(), QStringLiteral("Corbel"));
    QCOMPARE(forme.label_3->font().pointSize(), 12);
    QCOMPARE(forme.label_3->textFormat(), Qt::PlainText);

    for (QGridLayout *grille : {forme.gridLayout_3, forme.gridLayout})
        QCOMPARE(grille->contentsMargins(), QMargins(0, 0, 0, 0));
    // The pages have no layout; their contents sit at fixed positions, which is why the table
    // keeps a geometry for them.
    for (QWidget *page : {forme.tab, forme.tab_2, forme.tab_4, forme.tab_3})
        QVERIFY2(!page->layout(), qPrintable(page->objectName()));
}

void TstFormulaire::saisieDesNombres_data()
{
    QTest::addColumn<QString>("nom");
    QTest::addColumn<QString>("frappe");
    QTest::addColumn<int>("valeur");

    QTest::newRow("port: highest") << "serveurPort" << "65535" << 65535;
    // The validator refuses a keystroke that would pass the maximum: 6553 is kept and the final 6
    // (65536 > 65535) is dropped.
    QTest::newRow("port: a digit too many is refused") << "serveurPort" << "65536" << 6553;
    QTest::newRow("port: lowest") << "serveurPort" << "1" << 1;
    // 0 is below the minimum of 1, so Return leaves the default 50885 in place. A minus sign is
    // refused because the minimum is not negative, so "-1" keeps only 1.
    QTest::newRow("port: 0 is not kept") << "serveurPort" << "0" << 50885;
    QTest::newRow("port: no sign") << "serveurPort" << "-1" << 1;
    QTest::newRow("amount: highest") << "montant" << "999999999" << 999999999;
    QTest::newRow("amount: a digit too many is refused") << "montant" << "9999999999" << 999999999;
    QTest::newRow("amount: 0") << "montant" << "0" << 0;
    QTest::newRow("amount: no sign") << "montant" << "-5" << 5;
}

void TstFormulaire::saisieDesNombres()
{
    QFETCH(QString, nom);
    QFETCH(QString, frappe);
    QFETCH(int, valeur);
    auto *boite = fenetreNue->findChild<QSpinBox *>(nom);
    QVERIFY(boite);
    if (nom == QLatin1String("montant"))
        boite->setValue(7); // so that a refused 0 would show

    // Selecting first makes the typed text replace the current value rather than add to it.
    boite->selectAll();
    QTest::keyClicks(boite, frappe);
    // Return makes the box interpret its text, so value() reflects what was typed.
    QTest::keyClick(boite, Qt::Key_Return);
    QCOMPARE(boite->value(), valeur);
}

void TstFormulaire::destinataireDouzeCaracteres()
{
    // Thirteen characters typed; maxLength 12 drops the final X.
    QTest::keyClicks(forme.destinataire, QStringLiteral("0A1B2C3D4E5FX"));
    QCOMPARE(forme.destinataire->text(), QStringLiteral("0A1B2C3D4E5F"));
}

void TstFormulaire::seulHistoriqueAccepteLaSaisie()
{
    // listeMessages is read-only, so its keystrokes are ignored; historique accepts them.
    QTest::keyClicks(forme.listeMessages, QStringLiteral("abc"));
    QTest::keyClicks(forme.historique, QStringLiteral("abc"));
    QCOMPARE(forme.listeMessages->toPlainText(), QString());
    QCOMPARE(forme.historique->toPlainText(), QStringLiteral("abc"));
}

// The buttons reach the window's slots by name.
void TstFormulaire::boutonsReliesAuxSlots()
{
    ServeurBoucle serveur;
    QScopedPointer<FenClient> fenetre(new FenClient);
    auto *boutonConnexion = fenetre->findChild<QPushButton *>(QStringLiteral("boutonConnexion"));
    auto *listeMessages = fenetre->findChild<QTextEdit *>(QStringLiteral("listeMessages"));

    {
        // Answers the confirmation with No, so the click only shows the question and makes no
        // transfer.
        RepondeurBoites repondeur(QMessageBox::No);
        fenetre->findChild<QPushButton *>(QStringLiteral("boutonEnvoiArgent"))->click();
        QCOMPARE(repondeur.vues.size(), 1);
        QCOMPARE(repondeur.vues.first().titre, QStringLiteral("CONFIRMATION"));
        QCOMPARE(repondeur.vues.first().icone, QMessageBox::Question);
    }

    // Points the window at the loopback server so that the connection attempt can succeed.
    fenetre->findChild<QSpinBox *>(QStringLiteral("serveurPort"))->setValue(serveur.port());
    boutonConnexion->click();
    // The button is disabled and the attempt is logged as soon as it is clicked, before any socket
    // event. The server then has to receive exactly one request.
    QVERIFY(!boutonConnexion->isEnabled());
    QVERIFY(listeMessages->toPlainText().contains(QStringLiteral("Connection attempt in progress...")));
    QTRY_COMPARE_WITH_TIMEOUT(serveur.requetes.size(), 1, 10000);
}

QTEST_MAIN(TstFormulaire)
#include "tst_formulaire.moc"
