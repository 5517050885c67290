<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="pt_BR">
<context>
    <name>EngineTexts</name>
    <message>
        <source>Unable to successfully upgrade</source>
        <translation>Não foi possível atualizar</translation>
    </message>
    <message>
        <source>Unable to go back</source>
        <translation>Não foi possível voltar</translation>
    </message>
    <message>
        <source>%1 launcher</source>
        <translation>Inicializador do %1</translation>
    </message>
    <message>
        <source>%1 notification</source>
        <translation>Notificação do %1</translation>
    </message>
    <message>
        <source>Update is available for you. Do you want to download new %1?</source>
        <translation>Há uma atualização disponível. Deseja baixar a nova versão do %1?</translation>
    </message>
    <message>
        <source>Version %1 was withdrawn by its publisher. Do you want to go back to version %2?</source>
        <translation>A versão %1 foi retirada pelo seu editor. Deseja voltar para a versão %2?</translation>
    </message>
    <message>
        <source>Version %1 on the channel %2 is older than the installed one. Do you want to go back to it?</source>
        <translation>A versão %1 do canal %2 é mais antiga que a instalada. Deseja voltar para ela?</translation>
    </message>
    <message>
        <source>Failed to get version information</source>
        <translation>Não foi possível obter as informações da versão</translation>
    </message>
    <message>
        <source>Could not load one of the files</source>
        <translation>Não foi possível carregar um dos arquivos</translation>
    </message>
    <message>
        <source>The launcher cannot write to its folder %1</source>
        <translation>O inicializador não consegue gravar na sua pasta %1</translation>
    </message>
    <message>
        <source>The launcher needs a folder of its own that you can write. Move it into such a folder, for example one under your home folder, and start it from there.</source>
        <translation>O inicializador precisa de uma pasta própria na qual você possa gravar. Mova-o para uma pasta assim, por exemplo uma dentro da sua pasta pessoal, e inicie-o de lá.</translation>
    </message>
    <message>
        <source>another launcher is updating this folder</source>
        <translation>outro inicializador está atualizando esta pasta</translation>
    </message>
    <message>
        <source>There is no previous version to go back to</source>
        <translation>Não há nenhuma versão anterior para a qual voltar</translation>
    </message>
    <message>
        <source>Going back failed</source>
        <translation>Não foi possível voltar à versão anterior</translation>
    </message>
    <message>
        <source>Going back failed: %1</source>
        <translation>Não foi possível voltar à versão anterior: %1</translation>
    </message>
    <message>
        <source>The launcher cannot tell which folder it is in: the folder&apos;s name is not valid text (%1). Move it into a folder with a plain name and start it from there.</source>
        <translation>O inicializador não consegue saber em que pasta está: o nome da pasta não é um texto válido (%1). Mova-o para uma pasta com um nome simples e inicie-o de lá.</translation>
    </message>
    <message>
        <source>Installed version: %1</source>
        <translation>Versão instalada: %1</translation>
    </message>
    <message>
        <source>New version: %1</source>
        <translation>Nova versão: %1</translation>
    </message>
    <message>
        <source>New version: %1 (older)</source>
        <translation>Nova versão: %1 (mais antiga)</translation>
    </message>
    <message>
        <source>Channel: %1</source>
        <translation>Canal: %1</translation>
    </message>
    <message>
        <source>Download size: %1</source>
        <translation>Tamanho do download: %1</translation>
    </message>
    <message>
        <source>Server: %1</source>
        <translation>Servidor: %1</translation>
    </message>
    <message>
        <source>Log file: %1</source>
        <translation>Arquivo de log: %1</translation>
    </message>
    <message>
        <source>Error on connect: connection refused</source>
        <translation>Erro ao conectar: conexão recusada</translation>
    </message>
    <message>
        <source>No answer came from the server for %1 s</source>
        <translation>O servidor não respondeu por %1 s</translation>
    </message>
    <message>
        <source>The server answered %1 for %2</source>
        <translation>O servidor respondeu %1 para %2</translation>
    </message>
    <message>
        <source>Disconnect from server without any data was occured</source>
        <translation>O servidor desconectou sem enviar dados</translation>
    </message>
    <message>
        <source>An error occurred during the execution of the version information request: %1</source>
        <translation>Ocorreu um erro ao solicitar as informações da versão: %1</translation>
    </message>
    <message>
        <source>An error occurred during the execution of the file request: %1</source>
        <translation>Ocorreu um erro ao solicitar um arquivo: %1</translation>
    </message>
    <message>
        <source>An error occurred during parsing version information: %1</source>
        <translation>Ocorreu um erro ao ler as informações da versão: %1</translation>
    </message>
    <message>
        <source>The transfer of %1 broke off after %2 of %3 bytes</source>
        <translation>A transferência de %1 foi interrompida após %2 de %3 bytes</translation>
    </message>
    <message>
        <source>The transfer of %1 broke off</source>
        <translation>A transferência de %1 foi interrompida</translation>
    </message>
</context>
<context>
    <name>ProgressText</name>
    <message>
        <source>%1 s left</source>
        <translation>faltam %1 s</translation>
    </message>
    <message>
        <source>%1 min left</source>
        <translation>faltam %1 min</translation>
    </message>
    <message>
        <source>%1 h %2 min left</source>
        <translation>faltam %1 h %2 min</translation>
    </message>
    <message>
        <source>%1 bytes</source>
        <translation>%1 bytes</translation>
    </message>
    <message>
        <source>%1 KB</source>
        <translation>%1 KB</translation>
    </message>
    <message>
        <source>%1 MB</source>
        <translation>%1 MB</translation>
    </message>
    <message>
        <source>%1 GB</source>
        <translation>%1 GB</translation>
    </message>
    <message>
        <source>File %1 of %2</source>
        <translation>Arquivo %1 de %2</translation>
    </message>
    <message>
        <source>%1: %2 of %3</source>
        <translation>%1: %2 de %3</translation>
    </message>
    <message>
        <source>%1: %2</source>
        <translation>%1: %2</translation>
    </message>
    <message>
        <source>%1/s</source>
        <translation>%1/s</translation>
    </message>
</context>
<context>
    <name>TMainForm</name>
    <message>
        <source>Information is not available</source>
        <translation>Informação não disponível</translation>
    </message>
    <message>
        <source>%1 launcher</source>
        <translation>Inicializador do %1</translation>
    </message>
    <message>
        <source>Keeps %1 up to date and starts it</source>
        <translation>Mantém o %1 atualizado e o inicia</translation>
    </message>
    <message>
        <source>Installed version</source>
        <translation>Versão instalada</translation>
    </message>
    <message>
        <source>Latest version</source>
        <translation>Versão mais recente</translation>
    </message>
    <message>
        <source>Release date</source>
        <translation>Data de lançamento</translation>
    </message>
    <message>
        <source>What&apos;s new</source>
        <translation>Novidades</translation>
    </message>
    <message>
        <source>What the latest version brings</source>
        <translation>O que a versão mais recente traz</translation>
    </message>
    <message>
        <source>Files</source>
        <translation>Arquivos</translation>
    </message>
    <message>
        <source>The files of the update that have arrived</source>
        <translation>Os arquivos da atualização que já chegaram</translation>
    </message>
    <message>
        <source>Download</source>
        <translation>Download</translation>
    </message>
    <message>
        <source>The file under way: what has arrived of it</source>
        <translation>O arquivo em andamento: o que já chegou dele</translation>
    </message>
    <message>
        <source>Activity log</source>
        <translation>Registro de atividades</translation>
    </message>
    <message>
        <source>Every step of this run</source>
        <translation>Cada etapa desta execução</translation>
    </message>
    <message>
        <source>Versions</source>
        <translation>Versões</translation>
    </message>
    <message>
        <source>The installed version, the latest one and its date</source>
        <translation>A versão instalada, a mais recente e sua data</translation>
    </message>
    <message>
        <source>%1 by %2</source>
        <translation>%1 por %2</translation>
    </message>
    <message>
        <source>Not known yet</source>
        <translation>Ainda não se sabe</translation>
    </message>
    <message>
        <source>Error</source>
        <translation>Erro</translation>
    </message>
    <message>
        <source>Go back to version %1</source>
        <translation>Voltar para a versão %1</translation>
    </message>
    <message>
        <source>%1 notification</source>
        <translation>Notificação do %1</translation>
    </message>
    <message>
        <source>Go back to version %1? The installed version %2 will not be offered again.</source>
        <translation>Voltar para a versão %1? A versão instalada %2 não será oferecida novamente.</translation>
    </message>
    <message>
        <source>Failed to start quillmoth (%1)...</source>
        <translation>Falha ao iniciar o quillmoth (%1)...</translation>
    </message>
    <message>
        <source>Installed version: Not installed</source>
        <translation>Versão instalada: não instalada</translation>
    </message>
    <message>
        <source>Installed version: %1</source>
        <translation>Versão instalada: %1</translation>
    </message>
    <message>
        <source>Latest version available: %1</source>
        <translation>Versão mais recente disponível: %1</translation>
    </message>
    <message>
        <source>Latest version available: %1 (%2 channel)</source>
        <translation>Versão mais recente disponível: %1 (canal %2)</translation>
    </message>
    <message>
        <source>Release date: %1</source>
        <translation>Data de lançamento: %1</translation>
    </message>
</context>
</TS>
